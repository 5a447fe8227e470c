#include "client/handler/connect.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/mask.h"
#include "base/phone_type.h"
#include "client/console.h"
#include "client/process/process.h"
#include "client/token_source.h"
#include "tracelog/log.h"

namespace zel::client {

std::vector<cli::Flag> ConnectHandler::parseFlags() {
  // The safer sources first: a command line is visible to every local user.
  return {cli::StringFlag("token-file", {},
                          "read the authorization token from this file (\"-\": standard "
                          "input) or from ZEL_TOKEN",
                          "", &tokenFile),
          cli::StringFlag("token", {"t"},
                          "authorization token (other users can see it in the process list)", "",
                          &token)};
}

cli::Command ConnectHandler::Command() {
  cli::Command c;
  c.Name = "connect";
  c.Usage = "connect a remote device";
  c.Description = "connect remote device from Quelto Device Farm";
  c.ArgsUsage = "[connection option]";
  c.Flags = parseFlags();
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

Error ConnectHandler::resolveToken() {
  if (tokenResolved_) return Error();
  const char* env = std::getenv(kTokenEnv);
  Result<std::string> resolved =
      ResolveToken({token, env ? env : "", tokenFile}, std::cin, std::cerr);
  if (!resolved.ok()) return resolved.error();
  token = std::move(resolved).value();
  tokenResolved_ = true;
  return Error();
}

Error ConnectHandler::prepare(cli::Invocation& ctx) {
  mustAddress(ctx);
  // Without an address the action says how to use the command.
  if (addr.empty()) return Error();
  return resolveToken();
}

void ConnectHandler::mustAddress(cli::Invocation& ctx) {
  if (ctx.NArg() > 0) addr = ctx.Arg(0);
}

Error ConnectHandler::handle(cli::Invocation& ctx) {
  mustAddress(ctx);
  if (addr.empty()) return Error("usage: zel connect <addr>");
  if (Error err = resolveToken(); !err.ok()) return err;
  tracelog::Infof("in client handler,addr:{},token:{}", addr, MaskToken(token));
  bean::ConnectReq req{token, addr};
  bean::ConnectResp resp;
  if (Error err = DoRequest("connect", &req, resp); !err.ok()) return err;
  const std::string& serial = resp.Device.LocalSerial;
  const PlatformInfo platform = PlatformOf(PhoneTypeFromName(resp.Device.PhoneType));
  const auto tool = ConnectCommand(platform.tool, serial);
  if (!tool) {
    Println(fmt::format("connect remote {} device ok", platform.displayName));
    return Error();
  }
  Println(fmt::format("connect remote {} device ok, assign port {}", platform.displayName, serial));
  Error err = process::RunTool(tool->program, tool->args, false);
  if (err.is(process::errToolNotFound)) {
    // The device stays linked: say how to hand it to the tool by hand.
    err =
        Error(fmt::format("device linked at {}, but {} was not found on PATH: install it, then "
                          "run {}",
                          serial, tool->program, tool->Line()));
    tracelog::Errorf("{}", err);
  }
  return err;
}

std::shared_ptr<ConnectHandler> NewConnectHandler(std::shared_ptr<const ClientConfig> config) {
  return std::make_shared<ConnectHandler>(std::move(config));
}

}  // namespace zel::client
