/*
 * Links a remote device through the local server and then runs the platform's tool on the local
 * endpoint it got. The address comes from the first argument and the token from one of several
 * sources; both are kept in the handler, so that prepare can settle them early and handle can
 * reuse them. After the server answers, the phone type decides whether there is a tool to run.
 * With JSON output one document is built up along the way and printed at the end, in place of the
 * plain messages.
 */
#include "client/handler/connect.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/mask.h"
#include "base/phone_type.h"
#include "client/console.h"
#include "client/json_output.h"
#include "client/process/process.h"
#include "client/token_source.h"
#include "client/usbmux_hint.h"
#include "tracelog/log.h"

namespace zel::client {

// The options write straight into this handler's members through raw pointers, so the handler must
// still exist when the command line is parsed.
std::vector<cli::Flag> ConnectHandler::parseFlags() {
  // The safer sources first: a command line is visible to every local user.
  return {cli::StringFlag("token-file", {},
                          "read the authorization token from the first line of this file "
                          "(\"-\": standard input)",
                          "", &tokenFile),
          cli::StringFlag("token", {"t"},
                          "authorization token (other users can see it in the process list)", "",
                          &token),
          JsonFlag()};
}

cli::Command ConnectHandler::Command() {
  cli::Command c;
  c.Name = "connect";
  c.Usage = "connect a remote device";
  c.Description =
      "connect remote device from Quelto Device Farm\n"
      "\n"
      "<host:port> is the remote address that the farm gives for the test. The token is the\n"
      "first of: --token, the ZEL_TOKEN environment variable, --token-file. Other local users\n"
      "can read a command line (ps): prefer ZEL_TOKEN or a token file.\n"
      "An Android or HarmonyOS NEXT device gets a local port (then adb connect or hdc tconn\n"
      "runs); any number of iOS devices share the usbmux endpoint 127.0.0.1:27015.";
  c.ArgsUsage = "<host:port>";
  c.Examples =
      "zel connect --token-file ~/farm-token <host:port>\n"
      "pass show farm/token | zel connect --token-file - <host:port>\n"
      "export ZEL_TOKEN   (set from a secret store, as CI does)\n"
      "zel connect <host:port>";
  c.Flags = parseFlags();
  // The captured shared pointer keeps the handler, and with it the option destinations, alive as
  // long as the command. shared_from_this needs a handler that a shared_ptr already owns.
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

Error ConnectHandler::resolveToken() {
  // Both prepare and handle come through here. A second pass must not read again: standard input
  // would already be used up, and token now holds the resolved value, not the typed option.
  if (tokenResolved_) return Error();
  const char* env = std::getenv(kTokenEnv);
  // getenv gives null for an unset variable, which must not become a string; unset and empty are
  // thus the same to ResolveToken.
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

// Leaves addr untouched when there is no argument; the callers test for an empty address
// themselves.
void ConnectHandler::mustAddress(cli::Invocation& ctx) {
  if (ctx.NArg() > 0) addr = ctx.Arg(0);
}

Error ConnectHandler::handle(cli::Invocation& ctx) {
  // Repeats the steps of prepare, so the action also works when prepare was not called first.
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
  const bool json = WantsJson(ctx);
  JsonDoc doc;
  doc["local_serial"] = serial;
  doc["remote_addr"] = addr;
  doc["phone_type"] = resp.Device.PhoneType;
  // Without a tool the link alone is the whole result, and the JSON document says so with a null
  // "tool".
  if (!tool) {
    if (json) {
      doc["tool"] = nullptr;
      PrintJson(doc);
    } else {
      Println(fmt::format("connect remote {} device ok", platform.displayName));
    }
    // The hint goes to standard error, so it leaves a JSON document whole.
    if (platform.number == kPhoneIOS && UsbmuxHintApplies()) {
      const std::string hint =
          UsbmuxHint(std::getenv(kUsbmuxSocketEnv), std::getenv(kZelUsbmuxPortEnv));
      if (!hint.empty()) {
        // Pushes the result out first, so that it comes before the hint when both streams share a
        // terminal.
        FlushStdout();
        std::cerr << hint << std::endl;
      }
    }
    return Error();
  }
  if (!json) {
    Println(
        fmt::format("connect remote {} device ok, assign port {}", platform.displayName, serial));
  }
  // With --json the tool's own lines would break the document: they go.
  Error err = process::RunTool(tool->program, tool->args, json);
  // Tested before err is replaced below, as the "ran" field still needs the answer afterwards.
  const bool notFound = err.is(process::errToolNotFound);
  if (notFound) {
    // The device stays linked: say how to hand it to the tool by hand.
    err =
        Error(fmt::format("device linked at {}, but {} was not found on PATH: install it, then "
                          "run {}",
                          serial, tool->program, tool->Line()));
    tracelog::Errorf("{}", err);
  }
  if (!json) return err;
  JsonDoc ran;
  ran["name"] = tool->program;
  ran["args"] = tool->args;
  // False only when the tool was not found. A tool that was found but failed gives true, with the
  // error text in "status".
  ran["ran"] = !notFound;
  ran["status"] = err.ok() ? std::string("ok") : err.text();
  doc["tool"] = std::move(ran);
  // The document goes along with the error, so the serial and address of the finished link are
  // still reported.
  if (!err.ok()) return ReportJsonError(err, doc);
  PrintJson(doc);
  return Error();
}

std::shared_ptr<ConnectHandler> NewConnectHandler(std::shared_ptr<const ClientConfig> config) {
  return std::make_shared<ConnectHandler>(std::move(config));
}

}  // namespace zel::client
