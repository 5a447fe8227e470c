// iOS tools (usbmux clients) look for the multiplexer on /var/run/usbmuxd
// unless USBMUXD_SOCKET_ADDRESS says otherwise: after linking an iOS device
// from a shell where it does not name zel's endpoint, the tools would list
// nothing, or the machine's own devices. One line tells the user how to
// point them at zel.
#pragma once

#include <string>

namespace zel::client {

inline constexpr const char* kUsbmuxSocketEnv = "USBMUXD_SOCKET_ADDRESS";
// The port of zel's endpoint when not 27015, as the server started from
// this shell reads it.
inline constexpr const char* kZelUsbmuxPortEnv = "ZEL_USBMUXD_PORT";

// The hint, without a line end, for the values of USBMUXD_SOCKET_ADDRESS
// and ZEL_USBMUXD_PORT (null when unset); empty when the address names
// zel's endpoint (127.0.0.1 or localhost, at ZEL_USBMUXD_PORT or 27015).
std::string UsbmuxHint(const char* socketAddress, const char* zelPort);

// Whether the hint is given here. Not on Windows: the iOS tools there
// reach 127.0.0.1:27015 over TCP already. Platform code
// (usbmux_hint_posix.cpp / _windows.cpp).
bool UsbmuxHintApplies();

}  // namespace zel::client
