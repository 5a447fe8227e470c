// Environment variables that switch something on or off. A value nobody
// can read for certain ("yes", "true", "on") is not guessed at: the
// variable counts as unset, and the user is told so.
#pragma once

#include <string>
#include <string_view>

namespace zel {

struct EnvFlag {
  bool on = false;
  // When the value was not understood, one line naming the variable and
  // the value (without a "warning:" label); empty otherwise.
  std::string warning;
};

// `value` as the variable `name` holds it (null when unset): "1" is on, "0"
// off, unset or empty is `unset`. Any other value is `unset` too, with a
// warning that ends by saying what holds instead (`meaning`, e.g.
// "connections from other local users are refused").
EnvFlag ParseEnvFlag(std::string_view name, const char* value, bool unset,
                     std::string_view meaning);

// The same for this process's variable `name`.
EnvFlag ReadEnvFlag(const char* name, bool unset, std::string_view meaning);

}  // namespace zel
