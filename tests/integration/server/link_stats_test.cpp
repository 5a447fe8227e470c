// /devices/long in one process: the watch's state and round trip, the
// connections open and the bytes relayed, read back as a client reads them.
#include <gtest/gtest.h>

#include <optional>

#include "bean/bean.h"
#include "server_fixture.h"

namespace zel::server::testing {
namespace {

// Checks far enough apart that a test sees each state between two of them.
class LinkStatsTest : public ServerTest {
 protected:
  ServerOptions Options() const override {
    ServerOptions o = ServerTest::Options();
    o.router.checkInterval = 300ms;
    return o;
  }

  // The token's row of /devices/long; nullopt when it is not linked.
  std::optional<bean::ListDeviceLong> Row(const std::string& token) const {
    const Answer a = PostNoBody("/devices/long");
    EXPECT_EQ(a.status, 200) << a.body;
    bean::ListDevicesLongResp rsp;
    EXPECT_TRUE(bean::FromJson(a.body, rsp).ok()) << a.body;
    for (const auto& d : rsp.Devices) {
      if (d.Device.Token == token) return d;
    }
    return std::nullopt;
  }

  // Links the token (an Android device of the farm's, which echoes) and
  // gives its local port.
  int Link(const std::string& token) {
    AddToken(token, 0);
    bean::ConnectResp rsp;
    const Answer a = Post("/connect", Connect(token, farmAddr_));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(bean::FromJson(a.body, rsp).ok()) << a.body;
    const std::string& serial = rsp.Device.LocalSerial;
    return serial.empty() ? 0 : std::stoi(serial.substr(serial.rfind(':') + 1));
  }

  // Waits (bounded) until the token's row satisfies pred; the last row read.
  template <typename Pred>
  std::optional<bean::ListDeviceLong> WaitRow(const std::string& token, Pred pred) {
    std::optional<bean::ListDeviceLong> row;
    WaitFor([&] {
      row = Row(token);
      return row && pred(*row);
    });
    return row;
  }
};

TEST_F(LinkStatsTest, FailedChecksShowUntilTheFarmAnswersAgain) {
  const std::string token = "stats-checks-token";
  ASSERT_GT(Link(token), 0);
  auto row = WaitRow(token, [](const auto& r) { return r.RoundTripMs >= 0; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "ok");
  EXPECT_EQ(row->CheckFailures, 0);
  EXPECT_EQ(row->CheckError, "");
  EXPECT_GE(row->RoundTripMs, 0) << "a passed check gives the round trip";
  EXPECT_LT(row->RoundTripMs, 2000) << "a loopback round trip within the handshake bound";
  const double firstRoundTrip = row->RoundTripMs;

  // Two refused checks, then the farm answers again: each state is seen,
  // in order, and the device stays linked.
  ASSERT_TRUE(farm_->RefuseNext(token, 2));
  for (const char* state : {"checking 1/3", "checking 2/3", "ok"}) {
    row = WaitRow(token, [&](const auto& r) { return r.State == state; });
    ASSERT_TRUE(row) << "the device was unlinked while waiting for " << state;
    EXPECT_EQ(row->State, state);
  }
  EXPECT_EQ(row->CheckFailures, 0);
  EXPECT_EQ(row->CheckError, "");
  EXPECT_GE(row->RoundTripMs, 0);
  EXPECT_GE(firstRoundTrip, 0);
  EXPECT_EQ(farm_->Stats(token).refused, 2u);
}

TEST_F(LinkStatsTest, RefusedCheckNamesTheFarmsAnswer) {
  const std::string token = "stats-refused-token";
  ASSERT_GT(Link(token), 0);
  ASSERT_TRUE(farm_->RefuseNext(token, 1));
  const auto row = WaitRow(token, [](const auto& r) { return r.CheckFailures == 1; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "checking 1/3");
  EXPECT_NE(row->CheckError.find("auth failed"), std::string::npos) << row->CheckError;
}

TEST_F(LinkStatsTest, ConnectionsAndBytesOfARelay) {
  const std::string token = "stats-bytes-token";
  const int port = Link(token);
  ASSERT_GT(port, 0);
  auto row = Row(token);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Connections, 0);
  EXPECT_EQ(row->BytesUp, 0u);
  EXPECT_EQ(row->BytesDown, 0u);

  // Relays of known sizes; the farm echoes, so each direction carries the
  // same bytes. One tool reads everything while the connection is open,
  // and its bytes show before it ends; the other ends its half and reads
  // only after the relay has ended, so the last bytes down are still
  // queued, unread, when the relay ends.
  struct Relay {
    std::size_t bytes;
    bool readWhileOpen;
  };
  std::uint64_t total = 0;
  for (const Relay r : {Relay{50'000, true}, Relay{200'000, false}, Relay{7'001, true}}) {
    Client c = Client::Dial(port);
    ASSERT_TRUE(c.valid());
    const std::string payload(r.bytes, 'x');
    ASSERT_TRUE(c.Send(payload));
    total += r.bytes;
    if (r.readWhileOpen) {
      ASSERT_EQ(c.Read(payload.size(), 10s).size(), payload.size());
      // Counted as it goes: the echo's bytes show before the connection ends.
      row =
          WaitRow(token, [&](const auto& d) { return d.Connections == 1 && d.BytesDown == total; });
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Connections, 1) << "the open connection is counted";
      EXPECT_EQ(row->BytesUp, total) << "bytes of an open connection";
      EXPECT_EQ(row->BytesDown, total) << "bytes of an open connection";
      c.Close();
    } else {
      c.ShutdownWrite();
    }
    row = WaitRow(token, [&](const auto& d) { return d.Connections == 0 && d.BytesUp == total; });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Connections, 0);
    EXPECT_EQ(row->BytesUp, total) << r.bytes;
    EXPECT_EQ(row->BytesDown, total) << r.bytes;
    if (!r.readWhileOpen) {
      EXPECT_EQ(c.Read(payload.size(), 10s).size(), payload.size());
    }
  }

  // A connection the farm refuses relays nothing and is not left open.
  ASSERT_TRUE(farm_->RefuseNext(token, 1));
  {
    Client c = Client::Dial(port);
    ASSERT_TRUE(c.valid());
    // The far end closes it after the refused handshake.
    EXPECT_EQ(c.Read(1, 10s), "");
  }
  row = WaitRow(token, [](const auto& d) { return d.Connections == 0; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->BytesUp, total);
  EXPECT_EQ(row->BytesDown, total);
  EXPECT_GE(row->LinkedSeconds, 0);
}

// /devices keeps its body: the long figures are only in /devices/long.
TEST_F(LinkStatsTest, PlainListKeepsItsBody) {
  const std::string token = "stats-plain-token";
  const int port = Link(token);
  ASSERT_GT(port, 0);
  const Answer a = PostNoBody("/devices");
  EXPECT_EQ(a.body, R"({"devices":[{"local_serial":"127.0.0.1:)" + std::to_string(port) +
                        R"(","remote_addr":")" + farmAddr_ +
                        R"(","phone_type":"Android","token":")" + token +
                        R"("}],"ret":200,"msg":"list ok"})");
}

}  // namespace
}  // namespace zel::server::testing
