// The `--json` form of a command's outcome: one JSON document on standard
// output and nothing else there, so that a script can parse what it reads
// to its end. A failure is a document too, {"error": "<text>", ...}, and the
// command still ends with its usual status.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/error.h"
#include "cli/cli.h"

namespace zel::client {

using JsonDoc = nlohmann::ordered_json;

// The option every command with a JSON form takes.
inline constexpr const char* kJsonFlag = "json";
cli::Flag JsonFlag();
bool WantsJson(const cli::Invocation& ctx);

// Writes doc and a line break to standard output and flushes it. Texts that
// are not UTF-8 (a token may be any bytes) are written with U+FFFD in place
// of the bytes that are not.
void PrintJson(const JsonDoc& doc);

// A failure already written as {"error": ...}: the program ends with status
// 2 and prints nothing more.
extern const Error errReportedAsJson;

// Writes {"error": err's text} followed by the members of extra (an
// object, or null) and gives errReportedAsJson.
Error ReportJsonError(const Error& err, const JsonDoc& extra = nullptr);

// Wraps a command's hook so that, with --json, its failure is reported as a
// document.
cli::Handler JsonErrors(cli::Handler handler);

}  // namespace zel::client
