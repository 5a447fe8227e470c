// The command line as typed: argument normalisation, then the zel command
// table's parser, help and completion, exactly as the executable's entry
// runs them, but with every command's hook and action replaced by a recorder
// so that no server is started, no request sent and no tool run.
//
// Input: the words of the command line after the program name, separated by
// NUL bytes.
//
// Properties: normalisation only reorders (it drops nothing but empty words
// before the command word) and is idempotent; a run never ends the process,
// never throws, and an action is reached only for a command of the table,
// with positional arguments that were typed, and with a valid port.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/init_command.h"
#include "cli/cli.h"
#include "client/handler/base.h"
#include "client/zel_client.h"
#include "fuzz_support.h"

namespace {

using Words = std::vector<std::string>;

// b holds a's words in any order, except that empty words may be missing.
bool isReorderingOf(Words a, Words b) {
  a.erase(std::remove(a.begin(), a.end(), std::string()), a.end());
  b.erase(std::remove(b.begin(), b.end(), std::string()), b.end());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::string joined(const Words& w) {
  std::string out;
  for (const auto& s : w) out += "[" + zel::fuzz::Hex(s, 32) + "]";
  return out;
}

// The entry's own preparation of argv (src/app/main.cpp): a completion
// request keeps its last word and the switch at the end.
Words prepare(Words args) {
  Words tail;
  if (args.size() > 1 && args.back() == zel::cli::kCompletionSwitch) {
    const std::size_t keep = args.size() > 2 ? 2 : 1;
    tail.assign(args.end() - static_cast<std::ptrdiff_t>(keep), args.end());
    args.resize(args.size() - keep);
  }
  args = zel::app::initCommand(args);
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

struct Reached {
  std::string command;
  Words args;
  int port = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // a command line, not a file
  zel::fuzz::Input in(data, size);
  Words typed{"zel"};
  while (!in.empty()) typed.push_back(in.Until(0));

  const Words normalised = zel::app::initCommand(typed);
  FUZZ_CHECK(!normalised.empty() && normalised[0] == "zel", joined(normalised));
  FUZZ_CHECK(isReorderingOf(typed, normalised), joined(typed) + " -> " + joined(normalised));
  FUZZ_CHECK(zel::app::initCommand(normalised) == normalised,
             "normalising twice changes " + joined(normalised));
  const std::size_t droppedEmpty = typed.size() - normalised.size();
  FUZZ_CHECK(std::count(typed.begin(), typed.end(), std::string()) >=
                 static_cast<std::ptrdiff_t>(droppedEmpty),
             "a word that was not empty was dropped");

  auto client = zel::client::NewZELClient();
  const std::shared_ptr<zel::client::ClientConfig> config = client->config();
  zel::cli::App& app = client->App;
  std::ostringstream out;
  std::ostringstream err;
  app.Writer = &out;
  app.ErrWriter = &err;

  // The real hooks and actions stay alive (the option destinations point
  // into their handlers) but are never called.
  std::vector<zel::cli::Handler> kept;
  std::vector<Reached> reached;
  for (zel::cli::Command& c : app.Commands) {
    kept.push_back(std::move(c.Before));
    kept.push_back(std::move(c.Action));
    c.Before = nullptr;
    c.Action = [&reached, config, name = c.Name](zel::cli::Invocation& ctx) {
      reached.push_back(Reached{name, ctx.Args(), config->port});
      return zel::Error();
    };
  }
  const std::size_t tableSize = app.Commands.size();

  const Words args = prepare(typed);
  zel::Error result = app.Run(args);
  (void)result.text();

  FUZZ_CHECK(reached.size() <= 1, "more than one action ran");
  if (result.is(zel::cli::errUnknownCommand)) {
    FUZZ_CHECK(reached.empty(), "an action ran after an unknown command");
    FUZZ_CHECK(err.str().rfind("unknown command '", 0) == 0,
               "an unknown command without its report: " + zel::fuzz::Hex(err.str()));
  }
  if (!reached.empty()) {
    const Reached& r = reached.front();
    bool known = false;
    for (std::size_t i = 0; i < tableSize; ++i) known = known || app.Commands[i].Name == r.command;
    FUZZ_CHECK(known, "an action ran for " + r.command);
    FUZZ_CHECK(result.ok(), result.text());
    for (const std::string& a : r.args) {
      FUZZ_CHECK(std::find(typed.begin(), typed.end(), a) != typed.end(),
                 "an argument that was not typed: " + zel::fuzz::Hex(a));
    }
    FUZZ_CHECK(r.port == 0 || (r.port >= 1 && r.port <= 65535),
               "an action sees port " + std::to_string(r.port));
  }
  return 0;
}
