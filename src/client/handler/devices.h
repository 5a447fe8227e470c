// `devices`: prints the table of linked devices.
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
};

}  // namespace zel::client
