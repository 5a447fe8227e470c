// The registry of iOS devices: local ids, the serial rule, subscribers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioskit/device_entry.h"
#include "ioskit/registry.h"

namespace zel::ioskit {
namespace {

// Exercises the registry that gives each announced device a local id, and the check that turns a
// farm's property list into the fields served to clients. A device is known by its link's token
// and the farm's own id for it; attaching, detaching and retaining change the set, and subscribers
// are told of the changes. Each test builds its own Registry, whose ids count up from 1, so
// expected ids follow from the order of the Attach calls. props() fills in just the serial and
// ignores its second argument, as the remote id reaches the registry through Attach.
DeviceProperties props(const std::string& serial, std::int64_t /*remoteId*/) {
  DeviceProperties p;
  p.Serial = serial;
  return p;
}

using Kind = Registry::Attached::Kind;

TEST(RegistryTest, FarmsThatBothSayOneGetTheirOwnIds) {
  Registry r;
  // Both farms call their device 1, as a farm's ids are unique only within that farm; the token
  // has to be part of the key.
  const auto a = r.Attach("tokA", "hostA:1", 1, props("UDID-A", 1));
  const auto b = r.Attach("tokB", "hostB:1", 1, props("UDID-B", 1));
  ASSERT_EQ(a.kind, Kind::kAdded);
  ASSERT_EQ(b.kind, Kind::kAdded);
  EXPECT_NE(a.deviceId, b.deviceId);
  const auto entryB = r.ById(b.deviceId);
  ASSERT_TRUE(entryB);
  EXPECT_EQ(entryB->Serial, "UDID-B");
  EXPECT_EQ(entryB->Token, "tokB");
  EXPECT_EQ(entryB->RemoteDeviceId, 1);
  // The properties carry the local id, never the farm's.
  const Plist served = AttachedDict(*entryB);
  // The id stands in the message twice, at the top and inside Properties, and both must be the
  // local one. Device B shows a mix-up, its local id being 2 and its remote id 1; for A both are
  // 1.
  EXPECT_EQ(served.find("DeviceID")->integer, static_cast<std::int64_t>(b.deviceId));
  EXPECT_EQ(served.find("Properties")->find("DeviceID")->integer,
            static_cast<std::int64_t>(b.deviceId));
  EXPECT_EQ(r.BySerial("UDID-A")->DeviceId, a.deviceId);
}

TEST(RegistryTest, AttachRules) {
  Registry r;
  const auto first = r.Attach("tokA", "h:1", 1, props("UDID", 1));
  // The same announcement again (a monitor that reconnected): nothing new.
  const auto again = r.Attach("tokA", "h:1", 1, props("UDID", 1));
  EXPECT_EQ(again.kind, Kind::kKnown);
  EXPECT_EQ(again.deviceId, first.deviceId);
  // Another token with the same UDID is refused and changes nothing.
  const auto dup = r.Attach("tokB", "h:1", 7, props("UDID", 7));
  // Clients look devices up by serial, so two entries with one serial would make BySerial
  // ambiguous. The first holder keeps it, and otherToken names that holder.
  EXPECT_EQ(dup.kind, Kind::kDuplicateSerial);
  EXPECT_EQ(dup.otherToken, "tokA");
  EXPECT_EQ(r.Size(), 1u);
  // Ids are never reused: detach and attach again gives a new one.
  EXPECT_TRUE(r.Detach("tokA", 1));
  // Detach takes the farm's id, not the local one, and returns false when nothing matches, so a
  // repeated detach is harmless.
  EXPECT_FALSE(r.Detach("tokA", 1));
  const auto back = r.Attach("tokA", "h:1", 1, props("UDID", 1));
  EXPECT_EQ(back.kind, Kind::kAdded);
  EXPECT_GT(back.deviceId, first.deviceId);
}

TEST(RegistryTest, SubscriberSeesEveryChangeOnceInOrder) {
  Registry r;
  r.Attach("tokA", "h:1", 1, props("A", 1));
  std::vector<std::string> seen;
  std::vector<DeviceEntry> current;
  // Devices already attached are handed over in current and are not replayed as events, so A (id
  // 1) shows up there and no "+1" reaches seen. The callback holds seen by reference, so seen must
  // outlive the subscription.
  const auto sub = r.Subscribe(
      [&seen](const RegistryEvent& e) {
        seen.push_back((e.attached ? "+" : "-") + std::to_string(e.entry.DeviceId));
      },
      current);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].Serial, "A");
  const auto b = r.Attach("tokB", "h:2", 1, props("B", 1));
  r.Attach("tokC", "h:3", 2, props("C", 2));
  // Retain drops those devices of the token whose remote ids are not listed and returns how many
  // went. B has remote id 1, so {2} removes it; C, which does have remote id 2, belongs to tokC
  // and is not touched.
  EXPECT_EQ(r.Retain("tokB", {2}), 1u);  // B went while the farm was away
  EXPECT_EQ(r.Retain("tokA", {}), 1u);   // unlinked
  r.Unsubscribe(sub);
  // C still leaves, as the size of 0 below shows, but after Unsubscribe no "-3" is recorded.
  r.Retain("tokC", {});
  EXPECT_EQ(seen, (std::vector<std::string>{"+2", "+3", "-2", "-1"}));
  EXPECT_EQ(b.deviceId, 2u);
  EXPECT_EQ(r.Size(), 0u);
}

// A token rents one device: whatever it announces next replaces what it
// held, detached first, under a new local id, so that a client holding the
// old id never reaches the new device.
TEST(RegistryTest, ATokenHoldsOneDeviceAndANewOneReplacesIt) {
  struct Case {
    const char* name;
    std::string serial;
    std::int64_t remoteId;
  };
  // In the third case the serial is already registered, yet this is no duplicate: the token that
  // holds it is the one announcing it. Another token would be refused.
  const std::vector<Case> cases = {
      {"another serial under the same remote id", "NEW", 1},
      {"another serial under another remote id", "NEW", 2},
      {"the same serial under another remote id", "OLD", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    std::vector<std::string> seen;
    std::vector<DeviceEntry> current;
    r.Subscribe(
        [&seen](const RegistryEvent& e) {
          seen.push_back((e.attached ? "+" : "-") + std::to_string(e.entry.DeviceId));
        },
        current);
    // This device takes local id 1, so OLD gets 2 and its replacement 3. It has the same remote id
    // 1 as OLD, so a replacement that ignored the token would remove it too and "-1" would appear
    // in seen.
    r.Attach("other", "h:2", 1, props("OTHER", 1));
    r.Attach("tok", "h:1", 1, props("OLD", 1));
    const auto swapped = r.Attach("tok", "h:1", c.remoteId, props(c.serial, c.remoteId));
    EXPECT_EQ(swapped.kind, Kind::kAdded);
    EXPECT_EQ(swapped.deviceId, 3u);
    EXPECT_FALSE(r.ById(2)) << "the old local id leads nowhere";
    EXPECT_EQ(r.Size(), 2u) << "one device per token";
    // "-2" comes before "+3", so a subscriber at no point counts two devices for the token.
    EXPECT_EQ(seen, (std::vector<std::string>{"+1", "+2", "-2", "+3"}));
  }
}

TEST(DevicePropertiesTest, OnlyCheckedValuesAreServed) {
  const Plist good = Plist::Dict()
                         .set("SerialNumber", Plist::String("00008030-001A"))
                         .set("ConnectionType", Plist::String("USB"))
                         .set("ProductID", Plist::Integer(4776))
                         .set("LocationID", Plist::Integer(5))
                         .set("DeviceName", Plist::String("iPhone \xc3\xa9"))
                         .set("Extra", Plist::String("not passed on"));
  // Copies good and swaps the serial alone, so a refusal can have no other cause.
  auto withSerial = [&](Plist serial) {
    Plist p = good;
    p.set("SerialNumber", std::move(serial));
    return p;
  };
  struct Refused {
    const char* name;
    Plist props;
  };
  Plist noSerial = good;
  noSerial.erase("SerialNumber");
  // The serial is the one field that cannot be defaulted, so a bad one refuses the whole device.
  // The C1 case is valid UTF-8 (c2 85 is U+0085), so neither a UTF-8 check nor a test for bytes
  // below 0x20 would catch it.
  const std::vector<Refused> refused = {
      {"no dict", Plist::String("x")},
      {"no serial", noSerial},
      {"serial not a string", withSerial(Plist::Integer(1))},
      {"empty serial", withSerial(Plist::String(""))},
      {"serial not UTF-8", withSerial(Plist::String("UDID-\xff\xfe"))},
      {"serial with a control character", withSerial(Plist::String("UDID\x1b[2J"))},
      {"serial with a C1 control", withSerial(Plist::String("UDID\xc2\x85"))},
      {"serial with a line feed", withSerial(Plist::String("UDID\nX"))},
      {"serial too long", withSerial(Plist::String(std::string(256, 'a')))},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckDeviceProperties(c.props).ok());
  }

  auto checked = CheckDeviceProperties(good);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  // DeviceID comes from the argument 9. ConnectionSpeed is filled in although the input has none,
  // and Extra is dropped because only known fields are copied.
  EXPECT_EQ(DevicePropertiesDict(*checked, 9),
            Plist::Dict()
                .set("ConnectionSpeed", Plist::Integer(480000000))
                .set("ConnectionType", Plist::String("USB"))
                .set("DeviceID", Plist::Integer(9))
                .set("LocationID", Plist::Integer(5))
                .set("ProductID", Plist::Integer(4776))
                .set("SerialNumber", Plist::String("00008030-001A"))
                .set("DeviceName", Plist::String("iPhone \xc3\xa9")));

  // Fields a client needs are there whatever the farm left out or spoiled.
  Plist spoiled = Plist::Dict()
                      .set("SerialNumber", Plist::String("U"))
                      .set("ConnectionType", Plist::Integer(3))
                      .set("ProductID", Plist::Integer(-1))
                      .set("LocationID", Plist::String("5"))
                      .set("DeviceName", Plist::String("bad\x07name"));
  auto fixed = CheckDeviceProperties(spoiled);
  ASSERT_TRUE(fixed.ok());
  // Unusable values fall back instead of refusing the device: the type becomes USB, the negative
  // ProductID 0, and the string "5" 0 rather than 5. DeviceName has no default and is left out.
  EXPECT_EQ(DevicePropertiesDict(*fixed, 1), Plist::Dict()
                                                 .set("ConnectionSpeed", Plist::Integer(480000000))
                                                 .set("ConnectionType", Plist::String("USB"))
                                                 .set("DeviceID", Plist::Integer(1))
                                                 .set("LocationID", Plist::Integer(0))
                                                 .set("ProductID", Plist::Integer(0))
                                                 .set("SerialNumber", Plist::String("U")));

  // A network device only with the address and name it needs.
  Plist network = good;
  network.set("ConnectionType", Plist::String("Network"));
  // Without an address the device is still accepted, but as USB, so a client is not told to expect
  // an address that is absent.
  EXPECT_EQ(CheckDeviceProperties(network)->ConnectionType, "USB") << "no address: USB";
  // The address is raw bytes ending in zeros, hence the explicit size 4; without it the string
  // would hold two bytes.
  network.set("NetworkAddress", Plist::Data(std::string("\x10\x02\x00\x00", 4)))
      .set("EscapedFullServiceName", Plist::String("svc._apple-mobdev2._tcp.local"));
  auto net = CheckDeviceProperties(network);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net->ConnectionType, "Network");
  EXPECT_EQ(*net->NetworkAddress, std::string("\x10\x02\x00\x00", 4));
}

}  // namespace
}  // namespace zel::ioskit
