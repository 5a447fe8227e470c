/*
 * Runs a command line against a table of options and commands. App::Run completes the table once,
 * parses the global options, finds the command by the first remaining word and passes the rest to
 * runCommand, which parses that command's options and calls Before and then Action. Each level has
 * its own Invocation with its options and the typed values. Shell completion follows the same path
 * but branches off before usage errors are reported or a hook or action runs.
 */
#include <fmt/format.h>

#include <algorithm>

#include <iostream>

#include "base/escape.h"
#include "cli/cli.h"
#include "cli/parse.h"

namespace zel::cli {

const Error errUnknownCommand("unknown command");

std::vector<std::string> Flag::Names() const {
  std::vector<std::string> names{Name};
  names.insert(names.end(), Aliases.begin(), Aliases.end());
  return names;
}

Flag IntFlag(std::string name, std::vector<std::string> aliases, std::string usage, int def,
             int* destination) {
  Flag f;
  f.Kind = FlagKind::kInt;
  f.Name = std::move(name);
  f.Aliases = std::move(aliases);
  f.Usage = std::move(usage);
  f.DefaultInt = def;
  f.IntDestination = destination;
  return f;
}

Flag StringFlag(std::string name, std::vector<std::string> aliases, std::string usage,
                std::string def, std::string* destination) {
  Flag f;
  f.Kind = FlagKind::kString;
  f.Name = std::move(name);
  f.Aliases = std::move(aliases);
  f.Usage = std::move(usage);
  f.DefaultString = std::move(def);
  f.StringDestination = destination;
  return f;
}

// Takes no default and no destination: the value is read through Invocation::Bool and is false
// unless typed.
Flag BoolFlag(std::string name, std::vector<std::string> aliases, std::string usage) {
  Flag f;
  f.Kind = FlagKind::kBool;
  f.Name = std::move(name);
  f.Aliases = std::move(aliases);
  f.Usage = std::move(usage);
  return f;
}

// The pointer leads into flags_, so it lives no longer than this Invocation.
const Flag* Invocation::find(const std::string& name) const {
  for (const Flag& f : flags_) {
    for (const std::string& n : f.Names()) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

int Invocation::Int(const std::string& name) const {
  const Flag* f = find(name);
  // Asking for an option under the wrong kind gives the same result as an unknown name.
  if (!f || f->Kind != FlagKind::kInt) return 0;
  auto it = set_.find(f->Name);
  return it == set_.end() ? f->DefaultInt : ParseInt(it->second).value_or(0);
}

std::string Invocation::String(const std::string& name) const {
  const Flag* f = find(name);
  if (!f || f->Kind != FlagKind::kString) return "";
  auto it = set_.find(f->Name);
  return it == set_.end() ? f->DefaultString : it->second;
}

bool Invocation::Bool(const std::string& name) const {
  const Flag* f = find(name);
  if (!f || f->Kind != FlagKind::kBool) return false;
  auto it = set_.find(f->Name);
  // Just the text "true" counts as on, so the parser has to store that exact word for a switch
  // given without a value.
  return it != set_.end() && it->second == "true";
}

bool Invocation::IsSet(const std::string& name) const {
  const Flag* f = find(name);
  // set_ is keyed by primary name, so the name asked for is translated first: IsSet("h") looks up
  // "help".
  return f && set_.count(f->Name) > 0;
}

bool Command::HasName(const std::string& name) const {
  if (Name == name) return true;
  for (const std::string& a : Aliases) {
    if (a == name) return true;
  }
  return false;
}

namespace {

constexpr const char* kHelpName = "help";
constexpr const char* kHelpAlias = "h";

Flag helpFlag() {
  return BoolFlag(kHelpName, {kHelpAlias}, "show help");
}
Flag versionFlag() {
  return BoolFlag("version", {"v"}, "print the version");
}

std::string baseName(const std::string& path) {
  // Accepts both separators: "C:\bin\zel.exe" gives "zel.exe", extension included.
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The action of the facility's help command: help for the first argument,
// or the application help.
Error helpCommandAction(Invocation& ctx) {
  const App& app = ctx.app();
  std::string topic = ctx.Arg(0);
  // Tests the count and not the text, because Arg(0) is "" both for no argument and for an empty
  // one; an empty one is looked up as a topic.
  if (ctx.NArg() == 0) {
    std::ostream& out = app.Writer ? *app.Writer : std::cout;
    app.ShowAppHelp(out);
    return Error();
  }
  std::ostream& out = app.Writer ? *app.Writer : std::cout;
  if (app.ShowCommandHelp(out, topic)) return Error();
  std::ostream& err = app.ErrWriter ? *app.ErrWriter : std::cerr;
  std::string msg = fmt::format("unknown command '{}'; '{} help' lists the commands",
                                EscapeControls(topic), app.program());
  err << msg << '\n';
  err.flush();
  // The cause lets the caller recognise an error that has already been printed.
  return Error(msg, errUnknownCommand);
}

}  // namespace

std::ostream& App::out() const {
  return Writer ? *Writer : std::cout;
}

void App::prepare() {
  // A second Run on the same App would otherwise add the help and version entries again.
  if (prepared_) return;
  prepared_ = true;
  Flags.push_back(helpFlag());
  Flags.push_back(versionFlag());
  // Runs before the help command is appended, since that one brings its own help option and would
  // end up with two. Appending may also move the commands, so take pointers to them after
  // prepare().
  for (Command& c : Commands) c.Flags.push_back(helpFlag());
  Command help;
  help.Name = kHelpName;
  help.Aliases = {kHelpAlias};
  help.Usage = "Shows a list of commands or help for one command";
  help.ArgsUsage = "[command]";
  help.Flags = {helpFlag()};
  help.Action = helpCommandAction;
  Commands.push_back(std::move(help));
}

const Command* App::FindCommand(const std::string& name) const {
  // The first match wins. The built-in help command is last, so a command of the program's own
  // with the name "help" or "h" takes precedence.
  for (const Command& c : Commands) {
    if (c.HasName(name)) return &c;
  }
  return nullptr;
}

Error App::noHelpTopic(const std::string& name) const {
  // Borrows the help command's action, with the unknown word as its argument, so a mistyped
  // command and a mistyped help topic give the same report.
  Invocation ctx(*this, nullptr, {name});
  return helpCommandAction(ctx);
}

Error App::Run(const std::vector<std::string>& argsIn) {
  prepare();
  std::vector<std::string> args = argsIn;
  if (!args.empty()) program_ = baseName(args[0]);
  bool complete = false;
  // The switch must come off before parsing, which would otherwise meet it as an option.
  if (EnableShellCompletion && args.size() > 1 && args.back() == kCompletionSwitch) {
    complete = true;
    args.pop_back();
  }

  Invocation ctx(*this, nullptr, {});
  ctx.flags_ = Flags;
  std::vector<std::string> rest;
  // Starts at 1 to skip the program name; runCommand starts at 0 because its tokens no longer
  // contain one.
  Error perr = detail::ParseFlags(Flags, args, 1, ctx.set_, rest);
  ctx.args_ = rest;

  // Tested ahead of perr because a half-typed line often does not parse; it then gets
  // application-level candidates instead of a usage report.
  if (complete) {
    const Command* cmd = (perr.ok() && !rest.empty()) ? FindCommand(rest[0]) : nullptr;
    if (!cmd) {
      // args still holds the program name, as completion needed at least two entries before the
      // pop, so begin() + 1 is valid.
      completeApp({args.begin() + 1, args.end()});
      return Error();
    }
    // Fills the global destinations here too, so a CompleteArgs that reads them gets the typed
    // values.
    detail::StoreDestinations(Flags, ctx.set_);
    return runCommand(*cmd, {rest.begin() + 1, rest.end()}, true);
  }
  if (!perr.ok()) {
    out() << "Incorrect Usage. " << EscapeControls(perr.message()) << "\n\n";
    ShowAppHelp(out());
    return perr;
  }
  // Reached after a successful parse, so a usage error leaves the destinations untouched.
  detail::StoreDestinations(Flags, ctx.set_);
  if (ctx.Bool(kHelpName)) {
    ShowAppHelp(out());
    return Error();
  }
  if (ctx.Bool("version")) {
    if (VersionPrinter) {
      VersionPrinter(out());
    } else {
      out() << Name << " version " << Version << '\n';
    }
    return Error();
  }
  if (rest.empty()) {
    ShowAppHelp(out());
    return Error();
  }
  const Command* cmd = FindCommand(rest[0]);
  if (!cmd) return noHelpTopic(rest[0]);
  return runCommand(*cmd, {rest.begin() + 1, rest.end()}, false);
}

Error App::runCommand(const Command& cmd, std::vector<std::string> tokens, bool complete) {
  Invocation ctx(*this, &cmd, {});
  ctx.flags_ = cmd.Flags;
  std::vector<std::string> rest;
  Error perr = detail::ParseFlags(cmd.Flags, tokens, 0, ctx.set_, rest);
  ctx.args_ = rest;
  if (complete) {
    // Gets the raw tokens, not rest: the word under the cursor may be an unfinished option that
    // parsing refused or consumed.
    completeCommand(cmd, tokens);
    return Error();
  }
  if (!perr.ok()) {
    out() << "Incorrect Usage: " << EscapeControls(perr.message()) << "\n\n";
    ShowCommandHelp(out(), cmd.Name);
    return perr;
  }
  detail::StoreDestinations(cmd.Flags, ctx.set_);
  // Comes before the Before hook, so help is shown even where that hook would return an error.
  if (ctx.Bool(kHelpName)) {
    ShowCommandHelp(out(), cmd.Name);
    return Error();
  }
  if (cmd.Before) {
    if (Error e = cmd.Before(ctx); !e.ok()) return e;
  }
  if (cmd.Action) return cmd.Action(ctx);
  return Error();
}

namespace {

// Every name of the options whose dashed form starts with what was typed.
void printFlagCandidates(std::ostream& out, const std::vector<Flag>& flags,
                         const std::string& typed) {
  for (const Flag& f : flags) {
    for (const std::string& n : f.Names()) {
      std::string dashed = (n.size() == 1 ? "-" : "--") + n;
      // "-" matches every name, "-p" matches "-p" but not "--port", and "--p" matches "--port" but
      // not "-p".
      if (dashed.compare(0, typed.size(), typed) == 0) out << dashed << '\n';
    }
  }
}

bool looksLikeOption(const std::vector<std::string>& typed) {
  // An empty last word means that no word has been started, and it has no first character to test.
  return !typed.empty() && !typed.back().empty() && typed.back()[0] == '-';
}

}  // namespace

void App::completeApp(const std::vector<std::string>& typed) const {
  if (looksLikeOption(typed)) {
    printFlagCandidates(out(), Flags, typed.back());
    return;
  }
  // Prints all primary names without filtering by the typed word; aliases are left out.
  for (const Command& c : Commands) out() << c.Name << '\n';
}

void App::completeCommand(const Command& cmd, const std::vector<std::string>& typed) const {
  if (typed.empty()) {
    // The command word is the word under the cursor: offer it (and its
    // neighbours) so that it can be completed.
    completeApp({cmd.Name});
    return;
  }
  if (looksLikeOption(typed)) {
    printFlagCandidates(out(), cmd.Flags, typed.back());
  } else if (cmd.CompleteArgs) {
    // The filter takes its bytes as unsigned char: with a signed char, bytes from 0x80 up would be
    // negative, and candidates with non-ASCII text would be dropped.
    for (const std::string& c : cmd.CompleteArgs()) {
      // One candidate per line: one that holds a line break or a control
      // byte would be read as several, or reach the terminal raw.
      if (std::none_of(c.begin(), c.end(),
                       [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
        out() << c << '\n';
    }
  }
}

}  // namespace zel::cli
