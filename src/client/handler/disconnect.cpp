#include "client/handler/disconnect.h"

#include "base/phone_type.h"
#include "client/console.h"
#include "client/process/process.h"
#include "tracelog/log.h"

namespace zel::client {

cli::Command DisConnectHandler::Command() {
  cli::Command c;
  c.Name = "disconnect";
  c.Usage = "disconnect devices";
  c.Description = "disconnect remote device from Quelto Device Farm";
  c.Action = [self = shared_from_this()](cli::Context& ctx) { return self->handle(ctx); };
  return c;
}

void DisConnectHandler::hasAddress(cli::Context& ctx) {
  if (ctx.NArg() > 0) addr = ctx.Arg(0);
}

Error DisConnectHandler::handle(cli::Context& ctx) {
  hasAddress(ctx);
  bean::DisConnectReq req{addr};
  bean::DisConnectResp resp;
  if (Error err = DoRequest("disconnect", &req, resp)) return err;
  tracelog::Infof("disconnect resp:{}", bean::ToRecord(resp).PlusV());
  // The tool forgets what connect handed it; whatever it says, the unlink is
  // done.
  if (const auto tool = DisconnectCommand(PlatformOf(resp.PhoneType).tool, resp.LocalAddr)) {
    Error err = process::RunTool(tool->program, tool->args, true);
    tracelog::Infof("exec {} command,err:{}", tool->program, err);
  }
  Println(addr.empty() ? std::string("disconnect everything") : fmt::format("disconnect {}", addr));
  return Error();
}

std::shared_ptr<DisConnectHandler> NewDisConnectHandler() {
  return std::make_shared<DisConnectHandler>();
}

}  // namespace zel::client
