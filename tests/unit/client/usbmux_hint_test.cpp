// The hint after an iOS link: given when USBMUXD_SOCKET_ADDRESS does not
// name zel's usbmux endpoint, with the line to type.
#include <gtest/gtest.h>

#include <string>

#include "client/usbmux_hint.h"

namespace zel::client {
namespace {

TEST(UsbmuxHint, OnlyWhenTheAddressIsNotZels) {
  const std::string unset =
      "hint: USBMUXD_SOCKET_ADDRESS is not set: iOS tools use the system's usbmuxd; to reach the "
      "devices zel links: export USBMUXD_SOCKET_ADDRESS=127.0.0.1:";
  auto elsewhere = [](const std::string& shown, const std::string& port) {
    return "hint: USBMUXD_SOCKET_ADDRESS is \"" + shown +
           "\": iOS tools look there; to reach the devices zel links: export "
           "USBMUXD_SOCKET_ADDRESS=127.0.0.1:" +
           port;
  };
  struct Case {
    const char* address;  // null: unset
    const char* zelPort;  // ZEL_USBMUXD_PORT; null: unset
    std::string hint;
  } cases[] = {
      {"127.0.0.1:27015", nullptr, ""},
      {"localhost:27015", nullptr, ""},
      {"LOCALHOST:27015", "", ""},
      {"127.0.0.1:28000", "28000", ""},
      {nullptr, nullptr, unset + "27015"},
      {"", nullptr, unset + "27015"},
      {nullptr, "28000", unset + "28000"},
      // A port the server would not take: the default is what to say.
      {nullptr, "70000", unset + "27015"},
      {"127.0.0.1:27015", "28000", elsewhere("127.0.0.1:27015", "28000")},
      {"127.0.0.1:28000", nullptr, elsewhere("127.0.0.1:28000", "27015")},
      {"UNIX:/var/run/usbmuxd", nullptr, elsewhere("UNIX:/var/run/usbmuxd", "27015")},
      {"192.0.2.1:27015", nullptr, elsewhere("192.0.2.1:27015", "27015")},
      {"127.0.0.1", nullptr, elsewhere("127.0.0.1", "27015")},
      {"127.0.0.1:27015x", nullptr, elsewhere("127.0.0.1:27015x", "27015")},
      // Printed: its control characters escaped.
      {"a\x1b[2J", nullptr, elsewhere("a\\x1b[2J", "27015")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsbmuxHint(c.address, c.zelPort), c.hint)
        << (c.address ? c.address : "unset") << " " << (c.zelPort ? c.zelPort : "unset");
  }
}

}  // namespace
}  // namespace zel::client
