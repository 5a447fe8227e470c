#include "cli/parse.h"

#include <fmt/format.h>

#include <charconv>

namespace zel::cli {

std::optional<int> ParseInt(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a '-' but no '+'; one sign at most either way.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  if (first == last) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace zel::cli

namespace zel::cli::detail {
namespace {

const Flag* lookup(const std::vector<Flag>& flags, const std::string& name) {
  for (const Flag& f : flags) {
    if (f.Name == name) return &f;
    for (const std::string& a : f.Aliases) {
      if (a == name) return &f;
    }
  }
  return nullptr;
}

std::optional<bool> parseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// The option a token names, if it is an option token ("-t", "--token=x")
// of `flags`.
const Flag* optionOf(const std::vector<Flag>& flags, const std::string& tok) {
  if (tok.size() < 2 || tok[0] != '-') return nullptr;
  const std::size_t dashes = tok[1] == '-' ? 2 : 1;
  const std::string body = tok.substr(dashes);
  return lookup(flags, body.substr(0, body.find('=')));
}

Error givenTwice(const std::string& name) {
  return Error(fmt::format("flag provided more than once: -{} (give each option once)", name));
}

}  // namespace

Error ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                 std::size_t begin, std::map<std::string, std::string>& set,
                 std::vector<std::string>& rest) {
  std::size_t i = begin;
  while (i < args.size()) {
    const std::string& tok = args[i];
    // "" and "-" are positional; anything not starting with '-' too.
    if (tok.size() < 2 || tok[0] != '-') break;
    if (tok == "--") {
      ++i;  // the terminator itself is no argument
      break;
    }
    std::size_t dashes = tok[1] == '-' ? 2 : 1;
    std::string body = tok.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Error(fmt::format("bad flag syntax: {}", tok));
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    ++i;
    const Flag* f = lookup(flags, name);
    if (!f) return Error(fmt::format("flag provided but not defined: -{}", name));
    // Which of two values was meant is anybody's guess: neither is taken.
    if (set.count(f->Name) != 0) return givenTwice(name);
    if (f->Kind == FlagKind::kBool) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return Error(fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
        on = *b;
      }
      set[f->Name] = on ? "true" : "false";
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Error(fmt::format("flag needs an argument: -{}", name));
      // Values typed apart from their options are moved behind all the
      // options (see the argument normalisation): an option given twice
      // then reads the second one as the value of the first.
      if (optionOf(flags, args[i]) == f) {
        const std::string& again = args[i];
        const std::size_t dashes = again[1] == '-' ? 2 : 1;
        return givenTwice(again.substr(dashes, again.find('=') - dashes));
      }
      value = args[i++];
    }
    if (f->Kind == FlagKind::kInt) {
      std::optional<int> number = ParseInt(*value);
      if (!number) {
        return Error(
            fmt::format("invalid value \"{}\" for flag -{}: not an integer", *value, name));
      }
      if (f->Validate) {
        if (std::string why = f->Validate(*number); !why.empty()) {
          return Error(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, why));
        }
      }
    }
    set[f->Name] = *value;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Error();
}

void StoreDestinations(const std::vector<Flag>& flags,
                       const std::map<std::string, std::string>& set) {
  for (const Flag& f : flags) {
    auto it = set.find(f.Name);
    if (it == set.end()) continue;
    if (f.Kind == FlagKind::kInt && f.IntDestination) *f.IntDestination = *ParseInt(it->second);
    if (f.Kind == FlagKind::kString && f.StringDestination) *f.StringDestination = it->second;
  }
}

}  // namespace zel::cli::detail
