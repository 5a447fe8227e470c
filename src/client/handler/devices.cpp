#include "client/handler/devices.h"

#include "client/console.h"
#include "termtable/term_table.h"

namespace zel::client {

cli::Command DevicesHandler::Command() {
  cli::Command c;
  c.Name = "devices";
  c.Usage = "list connected remote device";
  c.Description = "list connected remote device from Quelto Device Farm";
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

Error DevicesHandler::handle(cli::Invocation&) {
  bean::ListDevicesResp resp;
  if (Error err = DoRequest("devices", nullptr, resp); !err.ok()) return err;
  auto table = termtable::NewTermTable(
      {"Device Local Serial", "Remote Device address", "Remote Device Token", "Phone Type"});
  for (const bean::ListDevice& d : resp.Devices) {
    const Error err = table.AddLine({d.LocalSerial, d.RemoteAddr, d.Token, d.PhoneType});
    if (!err.ok()) return err;
  }
  table.PrintTable();
  FlushStdout();
  return Error();
}

}  // namespace zel::client
