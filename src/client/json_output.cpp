/*
 * Writes a command's result or failure as one line of JSON, and marks a failure already written
 * with a sentinel error that later wrappers recognise.
 */
#include "client/json_output.h"

#include <iostream>

#include "client/console.h"

namespace zel::client {

const Error errReportedAsJson("reported as JSON");

cli::Flag JsonFlag() {
  return cli::BoolFlag(kJsonFlag, {}, "print one JSON document instead of text");
}

bool WantsJson(const cli::Invocation& ctx) {
  return ctx.Bool(kJsonFlag);
}

void PrintJson(const JsonDoc& doc) {
  std::cout << doc.dump(-1, ' ', false, JsonDoc::error_handler_t::replace) << '\n';
  FlushStdout();
}

Error ReportJsonError(const Error& err, const JsonDoc& extra) {
  JsonDoc doc = JsonDoc::object();
  doc["error"] = err.text();
  if (extra.is_object()) {
    // A member of extra named "error" replaces the text set above.
    for (const auto& [key, value] : extra.items()) doc[key] = value;
  }
  PrintJson(doc);
  return errReportedAsJson;
}

cli::Handler JsonErrors(cli::Handler handler) {
  return [handler = std::move(handler)](cli::Invocation& ctx) {
    Error err = handler(ctx);
    // The sentinel passes through unchanged: a handler that reported its own failure does not get
    // a second document printed.
    if (err.ok() || err.is(errReportedAsJson) || !WantsJson(ctx)) return err;
    return ReportJsonError(err);
  };
}

}  // namespace zel::client
