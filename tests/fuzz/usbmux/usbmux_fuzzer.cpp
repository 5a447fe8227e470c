// The usbmux codec as the endpoint meets it: a header from any local client
// (the length check), then a property-list body.
//
// Properties: nothing crashes or recurses without bound; a body that parses
// writes out again, and the written form parses to the same value and
// writes out the same (a fixed point after one round).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ioskit/plist.h"
#include "ioskit/usbmux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel::ioskit;
  const std::string_view all(reinterpret_cast<const char*>(data), size);

  if (size >= kUsbmuxHeaderLen) {
    std::array<std::uint8_t, kUsbmuxHeaderLen> head{};
    std::copy_n(data, kUsbmuxHeaderLen, head.begin());
    const UsbmuxHeader h = DecodeUsbmuxHeader(head);
    FUZZ_CHECK(EncodeUsbmuxHeader(h) == head, "header changed on re-encoding");
    const bool fits = h.length >= kUsbmuxHeaderLen && h.length <= kUsbmuxMaxMessageLen;
    FUZZ_CHECK(CheckUsbmuxLength(h.length).ok() == fits, "length bounds");
  }

  // The whole input as a body, and what follows a header as one.
  for (std::string_view body :
       {all, size >= kUsbmuxHeaderLen ? all.substr(kUsbmuxHeaderLen) : std::string_view()}) {
    auto parsed = ParsePlist(body);
    if (!parsed.ok()) continue;
    const std::string once = WritePlist(*parsed);
    auto reread = ParsePlist(once);
    FUZZ_CHECK(reread.ok(), reread.error().text() + "\n" + zel::fuzz::Hex(once));
    const std::string twice = WritePlist(*reread);
    FUZZ_CHECK(twice == once, "written form is not stable: " + zel::fuzz::Hex(once));
    if (auto dict = DecodeUsbmuxPlist(body); dict.ok()) {
      const std::string msg = UsbmuxPlistMessage(5, *dict);
      FUZZ_CHECK(msg.size() == kUsbmuxHeaderLen + once.size(), "message length");
    }
  }
  return 0;
}
