/*
 * Lists the linked devices in a short or a long form, each as a table or as JSON. The handler asks
 * the server for the records of the chosen form, and a failed request ends the command before any
 * output. JSON goes through one template for both record types, while each table is filled row by
 * row and printed only once complete.
 */
#include "client/handler/devices.h"

#include "client/console.h"
#include "client/json_output.h"
#include "client/link_figures.h"
#include "termtable/term_table.h"

namespace zel::client {

namespace {

// These two overloads let the printJson template pick the right conversion from the row type
// alone; a new row type needs its own.
JsonDoc deviceJson(const bean::ListDevice& d) {
  return bean::DeviceJson(d);
}
JsonDoc deviceJson(const bean::ListDeviceLong& d) {
  return bean::DeviceLongJson(d);
}

template <typename Row>
void printJson(const std::vector<Row>& rows) {
  JsonDoc doc;
  // Set up as an array before the loop, so that no devices gives an empty list and not a missing
  // key.
  doc["devices"] = JsonDoc::array();
  for (const Row& d : rows) doc["devices"].push_back(deviceJson(d));
  PrintJson(doc);
}

// The state as one cell: why the checks fail, when they do.
std::string stateCell(const bean::ListDeviceLong& d) {
  // For example, state "down" with the error "timeout" becomes "down (timeout)"; without an error
  // the state stands alone.
  if (d.CheckError.empty()) return d.State;
  return d.State + " (" + d.CheckError + ")";
}

}  // namespace

cli::Command DevicesHandler::Command() {
  cli::Command c;
  c.Name = "devices";
  c.Usage = "list connected remote device";
  c.Description =
      "list connected remote device from Quelto Device Farm; with --long, also each link's "
      "state, the farm's round trip, open connections, bytes up and down, and its age";
  c.Flags = {cli::BoolFlag("long", {"l"},
                           "also show state, round trip, connections, bytes and age of each link"),
             JsonFlag()};
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

Error DevicesHandler::handle(cli::Invocation& ctx) {
  // The long form has its own request path and record type, so it branches off before the short
  // request is made.
  if (ctx.Bool("long")) return handleLong(WantsJson(ctx));
  bean::ListDevicesResp resp;
  if (Error err = DoRequest("devices", nullptr, resp); !err.ok()) return err;
  if (WantsJson(ctx)) {
    printJson(resp.Devices);
    return Error();
  }
  auto table = termtable::NewTermTable(
      {"Device Local Serial", "Remote Device address", "Remote Device Token", "Phone Type"});
  for (const bean::ListDevice& d : resp.Devices) {
    const Error err = table.AddLine({d.LocalSerial, d.RemoteAddr, d.Token, d.PhoneType});
    // Leaving here drops the whole table, so no partial list is printed.
    if (!err.ok()) return err;
  }
  table.PrintTable();
  FlushStdout();
  return Error();
}

Error DevicesHandler::handleLong(bool json) {
  bean::ListDevicesLongResp resp;
  if (Error err = DoRequest("devices/long", nullptr, resp); !err.ok()) return err;
  if (json) {
    printJson(resp.Devices);
    return Error();
  }
  // The ten headings and the ten cells added below are matched by position only: a column added or
  // moved in one must change in the other.
  auto table = termtable::NewTermTable(
      {"Device Local Serial", "Remote Device address", "Remote Device Token", "Phone Type", "State",
       "Farm Round Trip", "Connections", "Bytes Up", "Bytes Down", "Linked For"});
  for (const bean::ListDeviceLong& d : resp.Devices) {
    // The long record holds the short one inside it, which supplies the first four cells.
    const bean::ListDevice& row = d.Device;
    const Error err = table.AddLine({row.LocalSerial, row.RemoteAddr, row.Token, row.PhoneType,
                                     stateCell(d), HumanRoundTrip(d.RoundTripMs),
                                     std::to_string(d.Connections), HumanBytes(d.BytesUp),
                                     HumanBytes(d.BytesDown), HumanDuration(d.LinkedSeconds)});
    if (!err.ok()) return err;
  }
  table.PrintTable();
  FlushStdout();
  return Error();
}

}  // namespace zel::client
