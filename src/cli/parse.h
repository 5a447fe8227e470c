// The option-list parser behind App::Run, kept apart so that its grammar can
// be read (and tested) on its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace zel::cli::detail {

// Parses the options of one level from args[begin..]: on success `set` maps
// each typed option's primary name to its value text ("true"/"false" for a
// boolean) and `rest` holds the tokens after the options. On a usage error
// returns its reason (e.g. "flag provided but not defined: -t"); an option
// given twice is one ("flag provided more than once: -t (give each option
// once)").
Error ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                 std::size_t begin, std::map<std::string, std::string>& set,
                 std::vector<std::string>& rest);

// Writes the typed values into the flags' destinations.
void StoreDestinations(const std::vector<Flag>& flags,
                       const std::map<std::string, std::string>& set);

}  // namespace zel::cli::detail
