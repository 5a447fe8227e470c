// ZELClient: the command-line application of zel (its settings, the global
// `port` option and the command table), and the exit on error.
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

// Prints the error's text as one line on standard output (when it is set) and
// ends the process with exit status 2.
[[noreturn]] void AdaptErrorMsgQuit(const Error& err);

}  // namespace zel::client
