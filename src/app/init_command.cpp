/*
 * Sorts the tokens into groups in one pass and joins the groups at the end, so "zel connect -x a
 * --port=80" becomes "zel --port=80 connect -x a".
 */
#include "app/init_command.h"

#include <set>

namespace zel::app {
namespace {

// The names of the global options, with and without alias.
const std::set<std::string>& globalFlags() {
  static const std::set<std::string> names{"port", "p"};
  return names;
}

std::string optionName(const std::string& token) {
  std::size_t start = token.find_first_not_of('-');
  // A token of dashes alone has no name; "" matches no global option, so "--" is grouped with the
  // command's options.
  if (start == std::string::npos) return "";
  std::size_t eq = token.find('=', start);
  // Both "--port=80" and "-port" give "port".
  return token.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
}

}  // namespace

std::vector<std::string> initCommand(const std::vector<std::string>& args) {
  if (args.empty()) return args;
  std::vector<std::string> flags{args[0]};
  std::vector<std::string> commandFlags;
  std::vector<std::string> commands;
  std::string subCommand;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (!tok.empty() && tok[0] == '-') {
      (globalFlags().count(optionName(tok)) ? flags : commandFlags).push_back(tok);
    } else if (!subCommand.empty()) {
      // Empty words are kept from here on, as they may be real arguments.
      commands.push_back(tok);
    } else if (!tok.empty()) {
      subCommand = tok;
    }
  }
  std::vector<std::string> out = std::move(flags);
  // With no command word there are no further words either, so only options follow the program
  // name.
  if (!subCommand.empty()) out.push_back(subCommand);
  out.insert(out.end(), commandFlags.begin(), commandFlags.end());
  out.insert(out.end(), commands.begin(), commands.end());
  return out;
}

}  // namespace zel::app
