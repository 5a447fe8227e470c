// ZELClient: the command-line application of zel (its settings, the global
// `port` option and the command table), and the exit on error.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/cli.h"

namespace zel::client {

class ZELClient {
 public:
  cli::App App;

  // Creates each command's handler, in table order, and appends its
  // definition.
  void registerCommandHandlers();
  void addCommand(cli::Command definition);
};

// The application with its settings and global option, the version printer
// installed, and every command registered.
std::unique_ptr<ZELClient> NewZELClient();

// Prints the error's text as one line on standard output (when it is set) and
// ends the process with exit status 2.
[[noreturn]] void AdaptErrorMsgQuit(const Error& err);

}  // namespace zel::client
