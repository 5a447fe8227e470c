// Times the peer-user look-up on connected loopback pairs, next to what a
// connection costs without it (connect + accept + close), and prints the
// figures. Usage: bench_peer_user [lookups] [connections]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "net/peer_gate.h"
#include "net/peer_user.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double microsSince(Clock::time_point t0, long n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
         static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const long lookups = argc > 1 ? std::atol(argv[1]) : 20000;
  const long conns = argc > 2 ? std::atol(argv[2]) : 2000;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));

  // The look-up alone, over and over on one connected pair.
  tcp::socket client(ioc), server(ioc);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const zel::net::TcpPair pair{
      server.local_endpoint().address().to_v4().to_uint(), server.local_endpoint().port(),
      server.remote_endpoint().address().to_v4().to_uint(), server.remote_endpoint().port()};
  // Everything below runs as coroutines on ioc, as the accept loops do.
  auto& users = asio::use_service<zel::net::PeerUsers>(ioc);
  int rc = 0;
  auto bench = [&]() -> asio::awaitable<void> {
    zel::Result<zel::net::PeerUser> first = co_await users.Lookup(pair);
    if (!first.ok()) {
      std::printf("look-up fails here: %s\n", first.error().text().c_str());
      rc = 1;
      co_return;
    }
    auto t0 = Clock::now();
    for (long i = 0; i < lookups; ++i) (void)co_await users.Lookup(pair);
    std::printf("look-up (netlink request + answer):       %8.2f us each (%ld)\n",
                microsSince(t0, lookups), lookups);

    // A fresh connection each time: connect, accept, close; then the same
    // with the gate's check between accept and close.
    for (const bool check : {false, true}) {
      const zel::net::PeerGate gate(check);
      long refused = 0;
      t0 = Clock::now();
      for (long i = 0; i < conns; ++i) {
        tcp::socket c(ioc), s(ioc);
        c.connect(acceptor.local_endpoint());
        acceptor.accept(s);
        if (co_await gate.Refusal(s)) ++refused;
      }
      std::printf("connect + accept + close, check %-3s:      %8.2f us each (%ld, %ld refused)\n",
                  check ? "on" : "off", microsSince(t0, conns), conns, refused);
    }
  };
  asio::co_spawn(ioc, bench, asio::detached);
  ioc.run();
  return rc;
}
