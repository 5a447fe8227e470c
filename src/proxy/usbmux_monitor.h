// The usbmux monitor of a linked iOS device: one more handshaked connection
// to the device's farm that asks the farm's usbmux daemon for its device
// list and then listens to its attach and detach notices, keeping the
// endpoint's registry (and the link's iOS record) up to date.
//
// When the connection ends while the device is linked, the monitor dials
// again after a back-off (each dial and handshake bounded as the watch's
// are; a dial that fails for want of local resources does not lengthen the
// back-off; a session that fails soon after the handshake lengthens it as a
// failed dial does).
//
// A token rents one device: the monitor offers the one its farm reports
// (the first well-formed entry, or the one it holds already) and ignores
// others with one line per link. A farm that reports another UDID than
// before has its old device detached first. Every entry is checked and
// rewritten from checked values (ioskit/device_entry.h): a bad one is
// ignored with one line per link. stopUsbmuxMonitor ends it at once. The devices of a monitor
// whose connection is down stay in the registry until it is back and
// reports again, so that a short drop costs clients nothing.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <memory>

#include "base/context.h"
#include "ioskit/registry.h"
#include "proxy/accept_loop.h"
#include "proxy/device_listener.h"

namespace zel::proxy {

namespace asio = boost::asio;

struct MonitorOptions {
  ConnectionOptions conn;  // dial and handshake bounds
  std::chrono::milliseconds backoffFirst{50};
  std::chrono::milliseconds backoffMax{5'000};
  // A session that ends sooner counts as a failed one: the back-off goes on
  // growing instead of starting again.
  std::chrono::milliseconds healthySession{3'000};
};

// Runs until stopped. Must run on listener->IosRemote->Monitor.strand.
asio::awaitable<void> monitorUsbmux(Context ctx, std::shared_ptr<DeviceListener> listener,
                                    std::shared_ptr<ioskit::Registry> registry,
                                    MonitorOptions options);

// Ends the monitor: interrupts its connection or back-off and keeps it from
// dialling again. Safe from any thread, more than once.
void stopUsbmuxMonitor(const std::shared_ptr<DeviceListener>& listener);

// Waits (on the caller's executor) until the monitor's first answer, at most
// timeout. Success when the farm listed its devices (the link stands);
// otherwise why the link must be refused: the UDID is another link's, the
// link was undone meanwhile, or no list came in time (with the last
// session's failure).
asio::awaitable<Error> waitUsbmuxMonitorAnswer(std::shared_ptr<DeviceListener> listener,
                                               std::chrono::milliseconds timeout);

// The same verdict without waiting (no list yet: refused, as after the
// wait); and whether the first answer was the list, i.e. the link has
// been made and may be shown.
Error usbmuxLinkError(const UsbmuxMonitorState& m, std::chrono::milliseconds waited);
bool usbmuxLinkListed(const UsbmuxMonitorState& m);

}  // namespace zel::proxy
