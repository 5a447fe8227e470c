#include "app/startup.h"
#include "base/os.h"

namespace zel::app {

std::vector<std::string> StartProcess(int argc, char** argv) {
  // A write to a peer that went away is an error value, not a dead process.
  IgnoreBrokenPipe();
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace zel::app
