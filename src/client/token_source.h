// Where `connect` takes the farm token from. The command line is the least
// private place (any local user sees it in the process list), so two other
// sources exist: the ZEL_TOKEN environment variable and a token file.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/error.h"

namespace zel::client {

inline constexpr const char* kTokenEnv = "ZEL_TOKEN";
// The token-file path that means standard input.
inline constexpr const char* kTokenFileStdin = "-";

// The longest token read: the server reads no larger request.
inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// Said when no source holds a token.
inline constexpr const char* kNoTokenMessage =
    "no token: give it in a file (--token-file <file>, \"-\" for standard input), in the "
    "ZEL_TOKEN environment variable, or with --token <token>";

struct TokenSources {
  std::string flag;  // the `token` option as typed; "" when not typed
  std::string env;   // ZEL_TOKEN; "" when unset
  std::string file;  // the `token-file` option; "" when not typed, "-" standard input
};

// The first source that holds a token, in this order: the option, ZEL_TOKEN,
// the first line of the token file (or of `in` for "-"). Blanks around the
// token (a line end, CR LF included) are not part of it. A byte-order mark
// says how the text is written: UTF-8's is dropped, UTF-16 (either byte
// order) is read as such and the token is its UTF-8; without one the bytes
// are the token's. No source at all is kNoTokenMessage. No more than
// kMaxTokenBytes of a line is read, and a longer token is refused. Errors name the file: it
// does not exist, it cannot be read, it holds no line, its first line holds
// no token or is too long, or it has a UTF-16 mark and is no UTF-16 (an odd length, an
// unpaired surrogate). A file that other users may read is used all the
// same; a warning line saying so is written to `warn`.
Result<std::string> ResolveToken(const TokenSources& sources, std::istream& in, std::ostream& warn);

namespace detail {
// "" when only its owner may read the file at path, else a short reason
// ("mode 0644"). Platform code (token_source_posix.cpp / _windows.cpp).
std::string OthersMayRead(const std::string& path);
}  // namespace detail

}  // namespace zel::client
