// Argument normalisation: the parser reads global options only before the
// command word and a command's options only before its first positional
// argument, so the argument list is reordered once, before anything parses
// it, to let users write options anywhere.
#pragma once

#include <string>
#include <vector>

namespace zel::app {

// Returns: the program name and the global option tokens, then the command
// word (the first non-empty word), then the other option tokens, then the
// remaining words, each group in typed order. Option values written as a
// separate token are words like any other; empty words before the command
// word are dropped.
std::vector<std::string> initCommand(const std::vector<std::string>& args);

}  // namespace zel::app
