// The version text, with the values fixed when the executable was built.
#pragma once

#include <ostream>
#include <string>

namespace zel::client {

inline constexpr const char* kAppName = "Quelto Debug Bridge";
inline constexpr const char* kAppVersion = "1.2.0-beta";

// Build time stamp, YYYYMMDD.HHMMSS.
extern const char* const compileDate;
// The compiler, its version and the platform that built the executable.
extern const char* const buildToolchain;

// Four lines joined by line breaks (no break after the last).
std::string getVersion();
// getVersion() and one line break.
void versionPrinter(std::ostream& out);

}  // namespace zel::client
