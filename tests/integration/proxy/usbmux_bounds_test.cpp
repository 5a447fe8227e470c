// What a local usbmux client can hold of the endpoint: a connection that
// never completes a request, a request that never ends, a Listen client
// that never reads, and a Listen client that asks for more.
#include <thread>
#include <vector>

#include "net_helpers.h"
#include "proxy_fixture.h"
#include "usbmux_client.h"

namespace zel::proxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

class UsbmuxBoundsTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  // A router of its own for each case of a table: the bounds are the
  // endpoint's, made with it.
  void FreshRouter() {
    if (router_) {
      (void)router_->ClearAllDeviceListener(TraceCtx("next-case"), "");
      (void)router_->CloseUsbmuxdListener();
      router_.reset();
    }
    port_ = FreePort();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  // One device linked, so that the endpoint serves its connections.
  void LinkOne() {
    token_ = Token("bounds");
    AddToken(token_, UsbmuxDevice("UDID-BOUNDS"));
    Link(token_);
  }
  static std::string Header(std::uint32_t length) {
    const auto h = ioskit::EncodeUsbmuxHeader({length, 1, 8, 4});
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
  }
  int port_ = FreePort();
  std::string token_;
};

// Each client is closed by the bound the case names, long before the other
// one would close it, with one line that says why.
TEST_F(UsbmuxBoundsTest, ClientsThatNeverCompleteARequestAreClosed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds request;
    std::string sent;      // written at once
    bool trickle = false;  // then one more byte every 50 ms
    bool answeredFirst = false;
  };
  const std::vector<Case> cases = {
      {"sends nothing", 300ms, 30s, ""},
      {"header announcing 1 MiB, then nothing", 30s, 300ms, Header(1u << 20)},
      {"half a header, then nothing", 30s, 300ms, Header(100).substr(0, 7)},
      {"a byte at a time, never done", 600ms, 30s, Header(1u << 20), true},
      {"nothing after an answer", 300ms, 30s, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRouter();
    opts_.usbmuxLimits.idle = c.idle;
    opts_.usbmuxLimits.request = c.request;
    LinkOne();
    LogMark mark;
    MuxClient client(port_);
    ASSERT_TRUE(client.valid());
    if (c.answeredFirst) {
      ASSERT_TRUE(ListDevices(client));
    }
    ASSERT_TRUE(client.raw().Send(c.sent));
    const auto start = Clock::now();
    bool closed = false;
    if (c.trickle) {
      // The completion bound counts from the accept: bytes that keep coming
      // do not extend it.
      while (!closed && Clock::now() - start < 10s) {
        client.raw().Send("x");
        closed = client.raw().WaitClosed(50ms);
      }
    } else {
      closed = client.raw().WaitClosed(10s);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 10s) << "closed by the shorter bound";
    EXPECT_TRUE(WaitFor([&] {
      return mark.Count({"usbmux client closed: no complete request in time"}) == 1u;
    }));
  }
}

// A client that keeps asking within the bound is served for as long as it
// likes: the bound counts from the last answer, not from the accept.
TEST_F(UsbmuxBoundsTest, AClientThatKeepsAskingIsServedPastTheIdleBound) {
  opts_.usbmuxLimits.idle = 300ms;
  LinkOne();
  MuxClient client(port_);
  const auto start = Clock::now();
  int answers = 0;
  while (Clock::now() - start < 1500ms) {
    auto list = ListDevices(client);
    ASSERT_TRUE(list) << "after " << answers << " answers";
    ++answers;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(answers, 5);
}

// After Listen the connection only carries notices: anything the client
// sends then has no answer, so the connection is closed rather than left
// silent.
TEST_F(UsbmuxBoundsTest, ARequestAfterListenClosesTheConnection) {
  LinkOne();
  MuxClient client(port_);
  ASSERT_EQ(client.Result(MuxRequest("Listen")), 0);
  ASSERT_TRUE(client.Read()) << "the device's Attached";
  LogMark mark;
  ASSERT_TRUE(client.Send(MuxRequest("ListDevices")));
  EXPECT_TRUE(client.raw().WaitClosed(5s));
  EXPECT_TRUE(WaitFor([&] { return mark.Count({"usbmux client closed: request after Listen"}) == 1u; }));
  EXPECT_TRUE(ListDevices(port_)) << "others are served";
}

// A Listen client that never reads while devices come and go: once the
// kernel's buffers are full, its queue grows to its bound and no further;
// then the client is closed with one line and the queue is freed.
TEST_F(UsbmuxBoundsTest, AListenClientThatNeverReadsIsClosedAtItsQueuesBound) {
  struct Case {
    const char* name;
    std::size_t notices;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"by notices", 1'000, 1u << 20},
      {"by bytes", 1'000'000, 64u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRouter();
    opts_.usbmuxLimits.feedNotices = c.notices;
    opts_.usbmuxLimits.feedBytes = c.bytes;
    LinkOne();
    auto endpoint = router().usbmuxd();
    const UsbmuxFeedStats& feeds = endpoint->Route->feeds;
    MuxClient sleeper(port_);
    ASSERT_TRUE(sleeper.Send(MuxRequest("Listen")));
    ASSERT_TRUE(WaitFor([&] { return endpoint->Registry->Subscribers() == 1; }));
    LogMark mark;
    // Devices of another farm coming and going, as fast as the registry
    // takes them; each cycle is two notices of some 700 bytes.
    const Plist props = Plist::Dict()
                            .set("ConnectionType", Plist::String("USB"))
                            .set("SerialNumber", Plist::String("UDID-CYCLE"));
    int cycles = 0;
    for (; cycles < 100'000 && feeds.overflowed.load() == 0; ++cycles) {
      endpoint->Registry->Attach("other-farm", "127.0.0.1:1", 7, props);
      endpoint->Registry->Detach("other-farm", 7);
    }
    EXPECT_EQ(feeds.overflowed.load(), 1u) << "after " << cycles << " cycles";
    EXPECT_LE(feeds.peakNotices.load(), c.notices);
    EXPECT_LE(feeds.peakBytes.load(), c.bytes);
    EXPECT_TRUE(sleeper.raw().WaitClosed(30s)) << "the client is closed";
    EXPECT_TRUE(WaitFor([&] { return feeds.queuedNotices.load() == 0; }));
    EXPECT_EQ(feeds.queuedBytes.load(), 0u);
    EXPECT_EQ(mark.Count({"usbmux Listen client closed:"}), 1u);
    // More cycles hold nothing for the closed client.
    for (int i = 0; i < 100; ++i) {
      endpoint->Registry->Attach("other-farm", "127.0.0.1:1", 7, props);
      endpoint->Registry->Detach("other-farm", 7);
    }
    EXPECT_EQ(feeds.queuedNotices.load(), 0u);
    EXPECT_TRUE(ListDevices(port_)) << "the endpoint serves on";
  }
}

}  // namespace
}  // namespace zel::proxy::testing
