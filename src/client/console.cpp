/*
 * Prints messages as single escaped lines to either standard stream, and flushes standard output
 * at both the C++ and C level.
 */
#include "client/console.h"

#include <cstdio>
#include <iostream>

#include "base/escape.h"

namespace zel::client {

void Println(std::string_view line) {
  std::cout << EscapeControls(line) << '\n';
}

void PrintlnStderr(std::string_view line) {
  std::cerr << EscapeControls(line) << '\n';
}

void FlushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace zel::client
