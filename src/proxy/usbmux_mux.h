// The usbmux endpoint's session with one local client: it speaks the usbmux
// protocol over every device that the linked farms report (the registry),
// and routes each request for a device to that device's farm.
//
//   ListDevices          every registry entry, with local ids
//   Listen               Result 0, an Attached per entry, then Attached and
//                        Detached as devices come and go, until the client
//                        closes
//   Connect              unknown id: Result 2; else the farm's own answer to
//                        a Connect for its id; on 0 a raw relay from then on
//   Read/Save/DeletePairRecord  forwarded to the farm of that UDID; unknown
//                        UDID: Result 2
//   ReadBUID             forwarded to the first linked farm
//   anything else        Result 1 (ListListeners among them: no client that
//                        we serve depends on it, and it would list our own
//                        subscribers rather than the farm's)
//
// Several requests may share a connection until Listen or a successful
// Connect. A version-0 (binary protocol) client is relayed byte for byte to
// the one linked iOS device; with several linked it gets Result 6 (bad
// version) and is closed, as it could not name which one it means. Bad
// input (a length outside 16 bytes .. 1 MiB, a body that is no property
// list dict, a field of the wrong kind) closes this connection only, with
// one log line. Answers carry the client's tag, whatever the farm's was.
//
// Bounded (route->limits): a request must be whole within the idle bound of
// the accept or of the last answer, and within the request bound of its
// first byte; an answer must be taken within the idle bound. A Listen
// client that sends anything more, or stops reading until its queue passes
// its bounds, is closed with one log line.
#pragma once

#include <boost/asio.hpp>

#include <memory>
#include <optional>

#include "proxy/accept_loop.h"

namespace zel::proxy {

namespace asio = boost::asio;

// Serves conn until it closes or becomes a relay. Runs on conn's executor.
// clientEnds: conn's addresses when the owner check has read them already.
asio::awaitable<void> serveUsbmuxClient(asio::ip::tcp::socket conn,
                                        std::shared_ptr<UsbmuxdRoute> route,
                                        std::optional<net::SocketEnds> clientEnds = std::nullopt);

}  // namespace zel::proxy
