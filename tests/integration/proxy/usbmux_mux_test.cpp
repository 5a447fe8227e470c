// The usbmux endpoint as a multiplexer over several linked farms: Listen
// notices, several requests on one connection, requests forwarded to the
// right farm, the monitor coming back after its farm dropped it, binary
// clients, and malformed input that closes one connection only.
#include <array>
#include <vector>

#include "net_helpers.h"
#include "proxy_fixture.h"
#include "usbmux_client.h"

namespace zel::proxy::testing {
namespace {

// Farm tokens are set up in the simulator, linked through the router, and then exercised by
// clients of the local usbmux endpoint on port_. The clients' answers show what the endpoint says,
// while the simulator's counters show what really reached a farm. A token has to be added before
// it is linked, and local device ids are read back from the endpoint, which numbers devices
// itself. Many steps build on the state the previous one left, so their order within a test
// matters.
class UsbmuxMuxTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    opts_.usbmuxdPort = static_cast<unsigned short>(port_);
  }
  // GoogleTest builds a new fixture object for each test, so the port is picked afresh every time.
  int port_ = FreePort();
};

// "+serial" for an Attached notice, "-id" for a Detached one.
std::string Notice(const MuxMessage& m) {
  const std::string type = ioskit::StringField(m.dict, "MessageType").value();
  // An attached device is named by serial because its new local id is not known beforehand; a
  // detach notice is matched by the id noted earlier.
  if (type == "Attached") {
    return "+" + ioskit::StringField(*m.dict.find("Properties"), "SerialNumber").value();
  }
  if (type == "Detached")
    return "-" + std::to_string(ioskit::IntegerField(m.dict, "DeviceID").value());
  // Another type comes back as it is, so a failed comparison shows what arrived instead.
  return type;
}

TEST_F(UsbmuxMuxTest, ListenHearsLinksUnlinksAndTheFarmsDetaching) {
  const std::string a = Token("mux-a");
  const std::string b = Token("mux-b");
  AddToken(a, UsbmuxDevice("UDID-A"));
  AddToken(b, UsbmuxDevice("UDID-B"));
  Link(a);
  // Read while A is still linked: the later detach is matched by this id, and IdOf gives 0 once
  // the device is gone.
  const std::int64_t idA = IdOf(port_, "UDID-A");

  MuxClient listener(port_);
  auto result = listener.Ask(MuxRequest("Listen"), 77);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->head.tag, 77u) << "the answer carries the client's tag";
  EXPECT_EQ(ioskit::IntegerField(result->dict, "Number").value(), 0);
  // Takes one message per call, in arrival order, so each event below must be checked before the
  // next is caused. Silence for the whole read bound becomes "nothing" and fails the comparison.
  auto next = [&listener] {
    auto m = listener.Read();
    if (!m) return std::string("nothing");
    EXPECT_EQ(m->head.tag, 0u) << "notices carry tag 0";
    return Notice(*m);
  };
  EXPECT_EQ(next(), "+UDID-A") << "the devices of the moment first";

  Link(b);
  EXPECT_EQ(next(), "+UDID-B");
  const std::int64_t idB = IdOf(port_, "UDID-B");
  // Unlinking at the router and unplugging at the farm are two separate causes, and the listener
  // must hear of both.
  ASSERT_TRUE(router().ClearAllDeviceListener(TraceCtx("unlink"), a).ok());
  EXPECT_EQ(next(), "-" + std::to_string(idA));
  ASSERT_TRUE(sim_.SetAttached(b, false));
  EXPECT_EQ(next(), "-" + std::to_string(idB)) << "B's farm unplugged its device";
  // B is still linked here; its farm merely has no device attached, so the answer is an empty
  // list.
  EXPECT_EQ(ListDevices(port_)->size(), 0u);
  ASSERT_TRUE(sim_.SetAttached(b, true));
  EXPECT_EQ(next(), "+UDID-B");
  EXPECT_GT(IdOf(port_, "UDID-B"), idB) << "back with a new local id";
}

TEST_F(UsbmuxMuxTest, SeveralRequestsOnOneConnectionThenATunnel) {
  const std::string a = Token("mux-a");
  AddToken(a, UsbmuxDevice("UDID-A"));
  Link(a);
  MuxClient c(port_);

  auto list = ListDevices(c);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const std::int64_t id = (*list)[0].id;

  // The refusal must leave the connection usable, as the requests below go over it too.
  EXPECT_EQ(c.Result(MuxConnect(id + 1000), 5), ioskit::kResultBadDevice) << "unknown id";
  auto buid = c.Ask(MuxRequest("ReadBUID"));
  ASSERT_TRUE(buid);
  // The simulated BUID contains the token, which shows which farm answered.
  EXPECT_EQ(ioskit::StringField(buid->dict, "BUID").value(), "BUID-" + a) << "asked of the farm";
  auto pair = c.Ask(MuxRequest("ReadPairRecord").set("PairRecordID", Plist::String("UDID-A")), 9);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->head.tag, 9u);
  EXPECT_EQ(pair->dict.find("PairRecordData")->text, "pair-record-of-UDID-A");
  EXPECT_EQ(c.Result(MuxRequest("ReadPairRecord").set("PairRecordID", Plist::String("nope"))),
            ioskit::kResultBadDevice);
  EXPECT_EQ(c.Result(MuxRequest("SavePairRecord")
                         .set("PairRecordID", Plist::String("UDID-A"))
                         .set("PairRecordData", Plist::Data("new record"))
                         .set("DeviceID", Plist::Integer(id))),
            0);
  pair = c.Ask(MuxRequest("ReadPairRecord").set("PairRecordID", Plist::String("UDID-A")));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->dict.find("PairRecordData")->text, "new record") << "saved on the farm";
  EXPECT_EQ(c.Result(MuxRequest("ListListeners")), ioskit::kResultBadCommand);
  EXPECT_EQ(c.Result(MuxRequest("NoSuchThing")), ioskit::kResultBadCommand);

  // Connect has to come last: after result 0 the connection carries raw bytes, and a further
  // request would go into the tunnel.
  EXPECT_EQ(c.Result(MuxConnect(id), 12), 0);
  EXPECT_EQ(sim_.Stats(a).connects, 1u) << "the unknown id never reached the farm";
  EXPECT_TRUE(Echoes(c.raw(), "raw bytes after Connect"));
}

TEST_F(UsbmuxMuxTest, TheMonitorComesBackAfterItsFarmDroppedIt) {
  const std::string a = Token("mux-a");
  AddToken(a, UsbmuxDevice("UDID-A"));
  Link(a);
  // Without this wait the drop could come before the monitor listens and find no listener to
  // count.
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(a).listens == 1; }));

  EXPECT_EQ(sim_.DropListeners(a), 1u);
  // The counter is cumulative, so 2 means one new Listen after the drop.
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(a).listens == 2; })) << "listening again";
  EXPECT_EQ(IdOf(port_, "UDID-A"), 1) << "the same device, the same local id";
  // Notices reach the registry through the new connection.
  ASSERT_TRUE(sim_.SetAttached(a, false));
  // The notice travels asynchronously from the farm, so the list is polled until it changes.
  EXPECT_TRUE(WaitFor([&] { return ListDevices(port_)->empty(); }));
  ASSERT_TRUE(sim_.SetAttached(a, true));
  // Any nonzero id will do, since a device attached again gets a new one.
  EXPECT_TRUE(WaitFor([&] { return IdOf(port_, "UDID-A") != 0; }));
}

// With one iOS device linked an old binary-protocol client is relayed byte
// for byte, as before the endpoint spoke usbmux itself.
TEST_F(UsbmuxMuxTest, BinaryClientWithOneDeviceIsRelayedAsItCame) {
  const std::string a = Token("mux-raw");
  AddToken(a, UsbmuxDevice("UDID-RAW"));
  // Linked while the token still plays a usbmux daemon, because an iOS link needs the farm's
  // device list to succeed.
  Link(a);
  // The farm's later connections echo, so that what reaches it comes back.
  AddToken(a, Platform(kPhoneIOS, farmsim::Mode::kEcho));
  // The explicit size 24 is needed: built from the literal alone, the string would end at the
  // first zero byte, after "\x18".
  const std::string binaryConnect(
      "\x18\x00\x00\x00"   // length 24
      "\x00\x00\x00\x00"   // version 0
      "\x02\x00\x00\x00"   // message 2 (connect)
      "\x03\x00\x00\x00"   // tag 3
      "\x01\x00\x00\x00"   // device 1
      "\xf2\x7e\x00\x00",  // port 62078, network order; reserved
      24);
  Client c = Client::Dial(port_);
  ASSERT_TRUE(c.valid());
  EXPECT_TRUE(Echoes(c, binaryConnect + "and what follows"));
}

// Each case with two farms linked: the connection that sent it is closed,
// with nothing more than the answer noted; the endpoint serves on.
TEST_F(UsbmuxMuxTest, MalformedInputClosesThatConnectionOnly) {
  // The bystander waits idle through every case, however slow the machine.
  opts_.usbmuxLimits.idle = 300s;
  const std::string a = Token("mux-a");
  const std::string b = Token("mux-b");
  AddToken(a, UsbmuxDevice("UDID-A"));
  AddToken(b, UsbmuxDevice("UDID-B"));
  Link(a);
  Link(b);
  // The fixed tag 4 is the one the expected binary answer repeats.
  auto header = [](std::uint32_t length, std::uint32_t version, std::uint32_t type) {
    const auto h = ioskit::EncodeUsbmuxHeader({length, version, type, 4});
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
  };
  // The length field counts the 16 header bytes too: a 10-byte body gives 26.
  auto framed = [&](const std::string& body) {
    return header(static_cast<std::uint32_t>(16 + body.size()), 1, 8) + body;
  };
  const std::string plistOf = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;  // what comes back before the close
  };
  // The two length cases send a header with no body, so the endpoint must close on the length
  // alone, 15 or 1048577, without waiting for more bytes.
  const std::vector<Case> cases = {
      {"length under 16", header(15, 1, 8), ""},
      {"length over 1 MiB", header((1u << 20) + 1, 1, 8), ""},
      {"not a property list", framed("<plist><dict><key>x</key></plist>"), ""},
      {"not a dict", framed(plistOf + "<array/></plist>"), ""},
      {"MessageType not a string",
       framed(plistOf + "<dict><key>MessageType</key><integer>1</integer></dict></plist>"), ""},
      {"DeviceID not an integer",
       framed(plistOf +
              "<dict><key>MessageType</key><string>Connect</string><key>DeviceID</key>"
              "<string>1</string><key>PortNumber</key><integer>1</integer></dict></plist>"),
       ""},
      {"PairRecordID not a string",
       framed(plistOf + "<dict><key>MessageType</key><string>ReadPairRecord</string>"
                        "<key>PairRecordID</key><data>AA==</data></dict></plist>"),
       ""},
      {"binary protocol with two devices",
       header(24, 0, 2) + std::string("\x01\x00\x00\x00\xf2\x7e\x00\x00", 8),
       ioskit::UsbmuxBinaryResult(4, ioskit::kResultBadVersion)},
  };
  // Opened and used once before the bad input, so that it is an established connection throughout.
  MuxClient bystander(port_);
  ASSERT_TRUE(ListDevices(bystander));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mark for each case keeps the earlier cases' log lines out of the count of 1.
    LogMark mark;
    Client bad = Client::Dial(port_);
    ASSERT_TRUE(bad.valid());
    ASSERT_TRUE(bad.Send(c.bytes));
    std::string got;
    EXPECT_TRUE(bad.WaitClosed(5s, &got)) << "closed";
    EXPECT_EQ(got, c.answer);
    // Polled because the client may see the close before the line is logged.
    EXPECT_TRUE(WaitFor([&] { return mark.Count({"usbmux client closed:"}) == 1u; }))
        << "one line says why";
  }
  auto list = ListDevices(bystander);
  ASSERT_TRUE(list) << "a connection open all along is served";
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(ListDevices(port_)->size(), 2u) << "and new ones too";
  EXPECT_EQ(sim_.Stats(a).connects + sim_.Stats(b).connects, 0u) << "nothing reached a farm";
}

}  // namespace
}  // namespace zel::proxy::testing
