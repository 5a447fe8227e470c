#include "client/token_source.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

namespace zel::client {

namespace {

std::string trimBlanks(std::string s) {
  constexpr const char* kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The first line of `in`, trimmed; an error for no line or an empty one.
Result<std::string> firstLine(std::istream& in, const std::string& where) {
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) return Error(fmt::format("cannot read {}", where));
    return Error(fmt::format("{} is empty: no token", where));
  }
  std::string token = trimBlanks(std::move(line));
  if (token.empty()) return Error(fmt::format("{}: the first line is empty: no token", where));
  return token;
}

Result<std::string> fromFile(const std::string& path, std::ostream& warn) {
  const std::string where = fmt::format("token file {}", path);
  const std::filesystem::path p = std::filesystem::u8path(path);
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return Error(fmt::format("{} does not exist", where));
  }
  if (ec) return Error(fmt::format("cannot read {}", where), Error(ec.message()));
  if (status.type() == std::filesystem::file_type::directory) {
    return Error(fmt::format("cannot read {}", where), Error("it is a directory"));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return Error(fmt::format("cannot read {}", where),
                 Error(std::make_error_code(std::errc::permission_denied).message()));
  }
  Result<std::string> token = firstLine(in, where);
  if (!token.ok()) return token;
  if (const std::string why = detail::OthersMayRead(path); !why.empty()) {
    warn << fmt::format(
                "warning: {} is readable by other users ({}); make it private (chmod 600)\n", where,
                why)
         << std::flush;
  }
  return token;
}

}  // namespace

Result<std::string> ResolveToken(const TokenSources& sources, std::istream& in,
                                 std::ostream& warn) {
  if (!sources.flag.empty()) return sources.flag;
  if (!sources.env.empty()) return sources.env;
  if (sources.file.empty()) return std::string();
  if (sources.file == kTokenFileStdin) return firstLine(in, "standard input");
  return fromFile(sources.file, warn);
}

}  // namespace zel::client
