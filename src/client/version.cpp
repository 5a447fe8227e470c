#include "client/version.h"

#include <fmt/format.h>

#ifndef ZEL_COMPILE_DATE
#error "the build sets ZEL_COMPILE_DATE"
#endif
#ifndef ZEL_BUILD_TOOLCHAIN
#error "the build sets ZEL_BUILD_TOOLCHAIN"
#endif

namespace zel::client {

const char* const compileDate = ZEL_COMPILE_DATE;
const char* const buildToolchain = ZEL_BUILD_TOOLCHAIN;

std::string getVersion() {
  // The second line ends in a blank after the version.
  return fmt::format("{}\nVersion: {} \nTime: {}\nToolchain: {}", kAppName, kAppVersion,
                     compileDate, buildToolchain);
}

void versionPrinter(std::ostream& out) {
  out << getVersion() << '\n';
  out.flush();
}

}  // namespace zel::client
