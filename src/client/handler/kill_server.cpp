#include "client/handler/kill_server.h"

#include "client/handler/disconnect.h"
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
  // The server unlinks everything as it stops, but adb and hdc would keep
  // offline entries for the ports that are gone: unlink first, as
  // `disconnect` does, and let the tools forget what was unlinked.
  bean::DisConnectReq all{""};
  bean::DisConnectResp unlinked;
  bool noAnswer = false;
  if (Error err = DoRequest("disconnect", &all, unlinked, &noAnswer); !err.ok()) {
    tracelog::Infof("unlink before kill failed:{}", err);
    // Nothing that took the connection answers: /kill would not be either.
    if (noAnswer) {
      tracelog::Warnf("kill server failed:{}", err);
      return err;
    }
  } else {
    ForgetInTools(unlinked.Unlinked);
  }
  bean::CommonRsp rsp;
  if (Error err = DoRequest("kill", nullptr, rsp); !err.ok()) {
    tracelog::Warnf("kill server failed:{}", err);
    return err;
  }
  return Error();
}

}  // namespace zel::client
