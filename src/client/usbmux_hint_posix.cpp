// Where usbmux clients need telling where zel's endpoint is: everywhere but
// Windows.
#include "client/usbmux_hint.h"

namespace zel::client {

bool UsbmuxHintApplies() {
  return true;
}

}  // namespace zel::client
