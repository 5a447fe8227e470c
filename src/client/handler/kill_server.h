// `kill-server`: unlinks every device as `disconnect` does, the tools told
// too, then asks the server to stop. Never starts one.
#pragma once

#include <memory>

#include "cli/cli.h"
#include "client/handler/base.h"

namespace zel::client {

// Create with std::make_shared: the command's action keeps the handler alive.
class KillServerHandler : public BaseHandler,
                          public std::enable_shared_from_this<KillServerHandler> {
 public:
  using BaseHandler::BaseHandler;

  cli::Command Command();
  Error handle(cli::Invocation& ctx);
};

}  // namespace zel::client
