/*
 * Copies the C library's environ array into owned strings, a null array giving none.
 */
#include <unistd.h>

#include "client/process/process.h"

namespace zel::client::process {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zel::client::process
