#include "client/handler/kill_server.h"

#include "tracelog/log.h"

namespace zel::client {

cli::Command KillServerHandler::Command() {
  cli::Command c;
  c.Name = "kill-server";
  c.Usage = "kill zel server";
  c.Description = "kill zel server and disconnect everything";
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

Error KillServerHandler::handle(cli::Invocation&) {
  bean::CommonRsp rsp;
  if (Error err = DoRequest("kill", nullptr, rsp); !err.ok()) {
    tracelog::Warnf("kill server failed:{}", err);
    return err;
  }
  return Error();
}

}  // namespace zel::client
