#include "client/handler/disconnect.h"

#include "base/phone_type.h"
#include "client/console.h"
#include "client/http_post.h"
#include "client/json_output.h"
#include "client/process/process.h"
#include "tracelog/log.h"

namespace zel::client {

JsonDoc ForgetInTools(const std::vector<bean::UnlinkedDevice>& devices, bool quiet) {
  JsonDoc rows = JsonDoc::array();
  for (const auto& d : devices) {
    JsonDoc row;
    row["local_addr"] = d.LocalAddr;
    row["phone_type"] = d.PhoneType;
    row["tool"] = nullptr;
    const auto tool = DisconnectCommand(PlatformOf(d.PhoneType).tool, d.LocalAddr);
    // An empty serial tells adb to drop every network device.
    if (!tool || d.LocalAddr.empty()) {
      rows.push_back(std::move(row));
      continue;
    }
    Error err = process::RunTool(tool->program, tool->args, true);
    tracelog::Infof("exec {} command,err:{}", tool->program, err);
    const bool notFound = err.is(process::errToolNotFound);
    if (notFound && !quiet) {
      // Not an error of the unlink, but the user would not know that the
      // tool may still list the device.
      Println(
          fmt::format("device at {} unlinked, but {} was not found on PATH: if {} still "
                      "lists it, run {}",
                      d.LocalAddr, tool->program, tool->program, tool->Line()));
    }
    JsonDoc ran;
    ran["name"] = tool->program;
    ran["args"] = tool->args;
    ran["ran"] = !notFound;
    ran["status"] = err.ok() ? std::string("ok") : err.text();
    row["tool"] = std::move(ran);
    rows.push_back(std::move(row));
  }
  return rows;
}

cli::Command DisConnectHandler::Command() {
  cli::Command c;
  c.Name = "disconnect";
  c.Usage = "disconnect devices";
  c.Description = "disconnect remote device from Quelto Device Farm";
  c.Flags = {JsonFlag()};
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

void DisConnectHandler::hasAddress(cli::Invocation& ctx) {
  if (ctx.NArg() > 0) addr = ctx.Arg(0);
}

std::vector<std::string> DisConnectHandler::linkedTokens() const {
  const Result<int> port = GetZELServerPort();
  if (!port.ok()) return {};
  using std::chrono::milliseconds;
  const PostOutcome got =
      PostLoopback(port.value(), "/devices", std::nullopt, {milliseconds(200), milliseconds(500)});
  bean::ListDevicesResp resp;
  if (got.kind != PostOutcome::Kind::kAnswered || got.status != 200 ||
      !bean::FromJson(got.body, resp).ok()) {
    return {};
  }
  std::vector<std::string> tokens;
  for (const auto& d : resp.Devices) tokens.push_back(d.Token);
  return tokens;
}

Error DisConnectHandler::handle(cli::Invocation& ctx) {
  hasAddress(ctx);
  bean::DisConnectReq req{addr};
  bean::DisConnectResp resp;
  if (Error err = DoRequest("disconnect", &req, resp); !err.ok()) return err;
  tracelog::Infof("disconnect resp:{}", bean::ToRecord(resp).PlusV());
  // Each tool forgets what connect handed it, and only that: an unlink of
  // all names every device it took away, so no tool is told to drop
  // devices zel never gave it. Whatever a tool says, the unlink is done.
  std::vector<bean::UnlinkedDevice> devices;
  if (!addr.empty()) {
    devices.push_back(bean::UnlinkedDevice{resp.LocalAddr, resp.PhoneType});
  } else {
    devices = resp.Unlinked;
  }
  const bool json = WantsJson(ctx);
  JsonDoc doc;
  doc["addr"] = addr;
  doc["local_addr"] = resp.LocalAddr;
  doc["phone_type"] = resp.PhoneType;
  doc["unlinked"] = ForgetInTools(devices, json);
  if (json) {
    PrintJson(doc);
  } else {
    Println(addr.empty() ? std::string("disconnect everything")
                         : fmt::format("disconnect {}", addr));
  }
  return Error();
}

std::shared_ptr<DisConnectHandler> NewDisConnectHandler(
    std::shared_ptr<const ClientConfig> config) {
  return std::make_shared<DisConnectHandler>(std::move(config));
}

}  // namespace zel::client
