// ZELClient: the command-line application of zel (its settings, the global
// `port` option and the command table), and the report of an error.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/cli.h"
#include "client/handler/base.h"
#include "client/handler/start_server.h"

namespace zel::client {

class ZELClient {
 public:
  explicit ZELClient(ServeHere serve = nullptr) : serve_(std::move(serve)) {}

  // The settings the global options write; every handler reads them.
  const std::shared_ptr<ClientConfig>& config() const { return config_; }

  cli::App App;

  // Creates each command's handler, in table order, and appends its
  // definition.
  void registerCommandHandlers();
  void addCommand(cli::Command definition);

 private:
  ServeHere serve_;
  std::shared_ptr<ClientConfig> config_ = std::make_shared<ClientConfig>();
};

// The application with its settings and global option, the version printer
// installed, and every command registered. With `serve` the process is in
// the server role: the start procedure serves in place instead of starting
// a server process.
std::unique_ptr<ZELClient> NewZELClient(ServeHere serve = nullptr);

// The exit status of a command that failed with an error not reported yet.
inline constexpr int kErrorExitStatus = 2;

// Prints the error's text as one line on standard output (when it is set)
// and returns the exit status the process ends with. The caller ends the
// process: a library that exits leaves its caller no say and skips the
// caller's clean-up.
int AdaptErrorMsg(const Error& err);

}  // namespace zel::client
