// The usbmux clients of Windows reach 127.0.0.1:27015 over TCP by
// themselves: no hint.
#include "client/usbmux_hint.h"

namespace zel::client {

bool UsbmuxHintApplies() {
  return false;
}

}  // namespace zel::client
