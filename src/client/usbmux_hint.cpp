/*
 * Builds a one-line shell hint by comparing the address that iOS tools would use with the loopback
 * port expected of zel, and returns an empty string when the two agree. Both values come in as
 * arguments; the environment is not read here.
 */
#include "client/usbmux_hint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "base/escape.h"
#include "cli/cli.h"

namespace zel::client {

namespace {

constexpr int kDefaultUsbmuxPort = 27015;

bool namesLoopback(std::string host) {
  // tolower is undefined for most negative values, so each byte goes in as unsigned char.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::string UsbmuxHint(const char* socketAddress, const char* zelPort) {
  // A port the server would refuse leaves it on no port at all: say the default.
  int port = kDefaultUsbmuxPort;
  if (zelPort && *zelPort) {
    const std::optional<int> typed = cli::ParseInt(zelPort);
    // "70000" is out of range and leaves 27015.
    if (typed && *typed >= 1 && *typed <= 65535) port = *typed;
  }
  const std::string wanted = fmt::format("127.0.0.1:{}", port);
  const std::string_view value = socketAddress ? socketAddress : "";
  // Split at the last colon: "LOCALHOST:27015" matches the default, while a socket path without a
  // colon gets the hint.
  if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
    const std::optional<int> at = cli::ParseInt(std::string(value.substr(colon + 1)));
    if (at && *at == port && namesLoopback(std::string(value.substr(0, colon)))) return {};
  }
  const std::string now =
      value.empty() ? std::string("is not set: iOS tools use the system's usbmuxd")
                    : fmt::format("is \"{}\": iOS tools look there", EscapeControls(value));
  return fmt::format("hint: {} {}; to reach the devices zel links: export {}={}", kUsbmuxSocketEnv,
                     now, kUsbmuxSocketEnv, wanted);
}

}  // namespace zel::client
