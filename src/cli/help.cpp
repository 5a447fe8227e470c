// The help screens, generated from the same table that drives parsing.
#include <fmt/format.h>

#include <algorithm>

#include "cli/cli.h"

namespace zel::cli {
namespace {

constexpr const char* kIndent = "   ";

// The separator goes in front of each part except the first, so an empty list gives an empty
// string and a single part comes back without any separator.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "--port value, -p value"
std::string flagNames(const Flag& f) {
  std::vector<std::string> parts;
  for (const std::string& n : f.Names()) {
    // The dash count follows the length of the name, as in the parser's messages to the user: "p"
    // becomes "-p" and "port" becomes "--port".
    std::string p = (n.size() == 1 ? "-" : "--") + n;
    // A boolean is switched on by its bare name, so it shows no value placeholder.
    if (f.Kind != FlagKind::kBool) p += " value";
    parts.push_back(std::move(p));
  }
  return join(parts, ", ");
}

// An integer's default is shown even when it is 0, while a string's default is shown only when it
// is not empty. A boolean gets its usage text alone.
std::string flagUsage(const Flag& f) {
  switch (f.Kind) {
    case FlagKind::kInt:
      return fmt::format("{} (default: {})", f.Usage, f.DefaultInt);
    case FlagKind::kString:
      if (!f.DefaultString.empty()) {
        return fmt::format("{} (default: \"{}\")", f.Usage, f.DefaultString);
      }
      return f.Usage;
    case FlagKind::kBool:
      break;
  }
  return f.Usage;
}

// Two columns, the second aligned two blanks after the widest first cell.
void printColumns(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The widest first cell must be known before a row is written, hence two passes over the rows.
  // Widths are counted in bytes.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    std::string line = kIndent + r.first;
    // With first cells of 4 and 9 bytes the width is 9, and the shorter one is padded by 9 - 4 + 2
    // = 7 blanks. The unsigned subtraction cannot wrap, as width is the maximum. A row without a
    // second cell gets no trailing blanks.
    if (!r.second.empty()) line += std::string(width - r.first.size() + 2, ' ') + r.second;
    out << line << '\n';
  }
}

void printFlags(std::ostream& out, const std::vector<Flag>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& f : flags) rows.emplace_back(flagNames(f), flagUsage(f));
  printColumns(out, rows);
}

// Each line of text, indented.
void printIndented(std::ostream& out, const std::string& text) {
  // The bound is inclusive, so text that ends in a newline prints one more, empty line, and empty
  // text prints a single empty line.
  for (std::size_t start = 0; start <= text.size();) {
    // Without a further newline find gives npos, the largest value, and min turns that into the
    // end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    out << (line.empty() ? "" : kIndent) << line << '\n';
    start = end + 1;
  }
}

void printExamples(std::ostream& out, const std::string& examples) {
  if (examples.empty()) return;
  out << "\nEXAMPLES:\n";
  printIndented(out, examples);
}

}  // namespace

// Sections without content are left out together with their headings. A non-empty UsageText
// replaces the generated usage line as a whole.
void App::ShowAppHelp(std::ostream& out) const {
  out << "NAME:\n" << kIndent << Name;
  if (!Usage.empty()) out << " - " << Usage;
  out << "\n\nUSAGE:\n" << kIndent;
  if (!UsageText.empty()) {
    out << UsageText;
  } else {
    out << program_ << " [global options] command [command options] [arguments...]";
  }
  out << '\n';
  if (!Version.empty()) out << "\nVERSION:\n" << kIndent << Version << '\n';
  if (!Commands.empty()) {
    out << "\nCOMMANDS:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& c : Commands) {
      std::vector<std::string> names{c.Name};
      names.insert(names.end(), c.Aliases.begin(), c.Aliases.end());
      rows.emplace_back(join(names, ", "), c.Usage);
    }
    printColumns(out, rows);
  }
  if (!Flags.empty()) {
    out << "\nGLOBAL OPTIONS:\n";
    printFlags(out, Flags);
  }
  printExamples(out, Examples);
  out.flush();
}

// Returns false before anything is written when the name finds no command, so the caller can still
// print something else to the same stream.
bool App::ShowCommandHelp(std::ostream& out, const std::string& name) const {
  const Command* c = FindCommand(name);
  if (!c) return false;
  out << "NAME:\n" << kIndent << c->Name;
  if (!c->Usage.empty()) out << " - " << c->Usage;
  out << "\n\nUSAGE:\n" << kIndent << program_ << ' ' << c->Name;
  if (!c->Flags.empty()) out << " [command options]";
  out << ' ' << (c->ArgsUsage.empty() ? "[arguments...]" : c->ArgsUsage) << '\n';
  if (!c->Aliases.empty()) out << "\nALIASES:\n" << kIndent << join(c->Aliases, ", ") << '\n';
  if (!c->Description.empty()) {
    out << "\nDESCRIPTION:\n";
    printIndented(out, c->Description);
  }
  if (!c->Flags.empty()) {
    out << "\nOPTIONS:\n";
    printFlags(out, c->Flags);
  }
  printExamples(out, c->Examples);
  out.flush();
  return true;
}

}  // namespace zel::cli
