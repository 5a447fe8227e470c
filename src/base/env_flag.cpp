/*
 * Maps a variable's text to a switch by exact comparison; ReadEnvFlag only fetches the text, and
 * ParseEnvFlag makes every decision.
 */
#include "base/env_flag.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "base/escape.h"

namespace zel {

EnvFlag ParseEnvFlag(std::string_view name, const char* value, bool unset,
                     std::string_view meaning) {
  if (!value || !*value) return {unset, {}};
  if (std::strcmp(value, "1") == 0) return {true, {}};
  if (std::strcmp(value, "0") == 0) return {false, {}};
  // The value is escaped so that a line feed inside it cannot split the warning.
  return {unset, fmt::format("{}=\"{}\" is not understood (1 or 0): {}", name,
                             EscapeControls(value), meaning)};
}

EnvFlag ReadEnvFlag(const char* name, bool unset, std::string_view meaning) {
  return ParseEnvFlag(name, std::getenv(name), unset, meaning);
}

}  // namespace zel
