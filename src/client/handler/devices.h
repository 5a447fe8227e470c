// `devices [--long|-l] [--json]`: prints the table of linked devices; with
// --long, what each link has done too (the server's /devices/long); with
// --json, one JSON document instead of the table.
#pragma once

#include <memory>

#include "cli/cli.h"
#include "client/handler/base.h"

namespace zel::client {

// Create with std::make_shared: the command's action keeps the handler alive.
class DevicesHandler : public BaseHandler, public std::enable_shared_from_this<DevicesHandler> {
 public:
  using BaseHandler::BaseHandler;

  cli::Command Command();
  Error handle(cli::Invocation& ctx);

 private:
  Error handleLong(bool json);
};

}  // namespace zel::client
