// A small command-line facility: one table (App with its Commands and Flags)
// drives parsing, dispatch and the generated help.
//
// Grammar of a run: program [global options] command [command options] args...
//  - Global options are read only before the command word, a command's
//    options only before its first positional argument; parsing of a list
//    stops at the first token that is not an option ("-" and "" are
//    positional), and "--" ends it and is dropped.
//  - Options take one or two dashes alike (-port, --port); a value follows
//    "=" in the same token or is the next token. Boolean options take a
//    value only after "=". An option given twice at one level, by any of
//    its names, is a usage error (so is an option token of the same option
//    where its value is due: "-t -t A B" is what "-t A -t B" becomes once
//    values are moved behind the options).
//  - An option's Destination is written only when the option is typed; the
//    default is what Invocation lookups and the help show otherwise.
//  - The facility adds the help option (global and on every command), the
//    version option (global) and the help command (last, "[command]").
//  - kCompletionSwitch as the last argument lists completion candidates, one
//    per line, instead of running anything. The caller passes the words typed
//    so far, the word under the cursor last (empty when there is none): when
//    that word starts with '-' the candidates are the options of the level
//    reached (those whose dashed name starts with it); otherwise, when that
//    word is (or stands in place of) the command word, the command names;
//    after the command word, nothing.
//
// Single-threaded: an App is built and run by one thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace zel::cli {

inline constexpr const char* kCompletionSwitch = "--generate-bash-completion";

// The cause of the error Run returns for a command name, or a help topic,
// that matches no command. Run has then written "unknown command '...';
// '<program> help' lists the commands" to ErrWriter already: the program ends (with status 3)
// without a further report.
extern const Error errUnknownCommand;

// The grammar of integer option values: an optional sign followed by decimal
// digits, the whole text, within int range.
std::optional<int> ParseInt(const std::string& text);

enum class FlagKind { kBool, kInt, kString };

struct Flag {
  FlagKind Kind = FlagKind::kString;
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  int DefaultInt = 0;
  std::string DefaultString;
  // Written only when the option appears on the command line.
  int* IntDestination = nullptr;
  std::string* StringDestination = nullptr;
  // Optional, integer options only: the reason a well-formed value is
  // refused, empty when it is accepted. A refusal is a usage error.
  std::function<std::string(int)> Validate;

  // Name first, then the aliases.
  std::vector<std::string> Names() const;
};

Flag IntFlag(std::string name, std::vector<std::string> aliases, std::string usage, int def,
             int* destination = nullptr);
Flag StringFlag(std::string name, std::vector<std::string> aliases, std::string usage,
                std::string def = "", std::string* destination = nullptr);
Flag BoolFlag(std::string name, std::vector<std::string> aliases, std::string usage);

class App;
struct Command;

// What a hook or an action sees: the values of the options parsed at its
// level and the positional arguments that followed them.
class Invocation {
 public:
  Invocation(const App& app, const Command* command, std::vector<std::string> args)
      : app_(app), command_(command), args_(std::move(args)) {}

  const App& app() const { return app_; }
  // Null at application level.
  const Command* command() const { return command_; }

  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }
  // The i-th positional argument, "" when there is none.
  std::string Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The value of an option of this level by any of its names: the typed value
  // when it was given, else its default. Unknown names give 0 / "" / false.
  int Int(const std::string& name) const;
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  bool IsSet(const std::string& name) const;

 private:
  friend class App;
  const Flag* find(const std::string& name) const;

  const App& app_;
  const Command* command_;
  std::vector<std::string> args_;
  std::vector<Flag> flags_;                 // the options of this level
  std::map<std::string, std::string> set_;  // by primary name: typed value text
};

using Handler = std::function<Error(Invocation&)>;

struct Command {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;        // one line, in the command list
  std::string Description;  // longer text, in the command's help; may hold line breaks
  std::string Examples;     // lines of the command's help, after its options; optional
  std::string ArgsUsage;    // e.g. "[command]"; "[arguments...]" when empty
  std::vector<Flag> Flags;
  Handler Before;  // optional; an error stops the run before Action
  Handler Action;  // optional; a command without one does nothing
  // Optional: the candidates for a positional argument under shell
  // completion (the shell filters them by what was typed). Must be quick and
  // quiet: it runs on every Tab.
  std::function<std::vector<std::string>()> CompleteArgs;

  bool HasName(const std::string& name) const;
};

class App {
 public:
  std::string Name;
  std::string Usage;
  std::string UsageText;
  std::string Version;
  bool EnableShellCompletion = false;
  std::vector<Flag> Flags;
  std::vector<Command> Commands;
  std::string Examples;  // lines of the application help, after the options; optional

  // Serves the version option (and may serve a version command).
  std::function<void(std::ostream&)> VersionPrinter;
  std::ostream* Writer = nullptr;     // help, reports, completion; stdout when null
  std::ostream* ErrWriter = nullptr;  // "unknown command"; stderr when null

  // args[0] is the program name. Returns the error of the hook or action that
  // ran, the usage error after its report and help went to Writer, or, for
  // an unknown command, an error caused by errUnknownCommand after its
  // report went to ErrWriter. Never ends the process.
  Error Run(const std::vector<std::string>& args);

  // Lookup by name or alias among the commands, the help command included.
  const Command* FindCommand(const std::string& name) const;

  void ShowAppHelp(std::ostream& out) const;
  // False when no command has that name.
  bool ShowCommandHelp(std::ostream& out, const std::string& name) const;

  // The program's name as it was started, without its folder.
  const std::string& program() const { return program_; }

 private:
  void prepare();
  std::ostream& out() const;
  Error noHelpTopic(const std::string& name) const;
  Error runCommand(const Command& cmd, std::vector<std::string> tokens, bool complete);
  void completeApp(const std::vector<std::string>& typed) const;
  void completeCommand(const Command& cmd, const std::vector<std::string>& typed) const;

  std::string program_ = "app";
  bool prepared_ = false;
};

}  // namespace zel::cli
