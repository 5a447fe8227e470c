#include "client/handler/connect.h"

#include "base/mask.h"
#include "client/console.h"
#include "client/process/process.h"
#include "tracelog/log.h"

namespace zel::client {

std::vector<cli::Flag> ConnectHandler::parseFlags() {
  return {cli::StringFlag("token", {"t"}, "authorization token", "", &token)};
}

cli::Command ConnectHandler::Command() {
  cli::Command c;
  c.Name = "connect";
  c.Usage = "connect a remote device";
  c.Description = "connect remote device from Quelto Device Farm";
  c.ArgsUsage = "[connection option]";
  c.Flags = parseFlags();
  c.Action = [self = shared_from_this()](cli::Context& ctx) { return self->handle(ctx); };
  return c;
}

void ConnectHandler::mustAddress(cli::Context& ctx) {
  if (ctx.NArg() > 0) addr = ctx.Arg(0);
}

Error ConnectHandler::handle(cli::Context& ctx) {
  mustAddress(ctx);
  if (addr.empty()) return Error("usage: zel connect <addr>");
  tracelog::Infof("in client handler,addr:{},token:{}", addr, MaskToken(token));
  bean::ConnectReq req{token, addr};
  bean::ConnectResp resp;
  if (Error err = DoRequest("connect", &req, resp)) return err;
  const std::string& serial = resp.Device.LocalSerial;
  if (resp.Device.PhoneType == "IOS") {
    Println("connect remote iOS device ok");
    return Error();
  }
  if (resp.Device.PhoneType == "HarmonyOSNext") {
    Println(fmt::format("connect remote HarmonyOSNext device ok, assign port {}", serial));
    return process::RunTool("hdc", {"tconn", serial}, false);
  }
  Println(fmt::format("connect remote Android device ok, assign port {}", serial));
  return process::RunTool("adb", {"connect", serial}, false);
}

std::shared_ptr<ConnectHandler> NewConnectHandler() {
  return std::make_shared<ConnectHandler>();
}

}  // namespace zel::client
