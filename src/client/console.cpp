#include "client/console.h"

#include <cstdio>
#include <iostream>

namespace zel::client {

void Println(std::string_view line) {
  std::cout << line << '\n';
}

void FlushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace zel::client
