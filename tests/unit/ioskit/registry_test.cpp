// The registry of iOS devices: local ids, the serial rule, subscribers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioskit/registry.h"

namespace zel::ioskit {
namespace {

Plist props(const std::string& serial, std::int64_t remoteId) {
  return Plist::Dict()
      .set("DeviceID", Plist::Integer(remoteId))
      .set("SerialNumber", Plist::String(serial))
      .set("ConnectionType", Plist::String("USB"));
}

using Kind = Registry::Attached::Kind;

TEST(RegistryTest, FarmsThatBothSayOneGetTheirOwnIds) {
  Registry r;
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
  EXPECT_EQ(entryB->Properties.find("DeviceID")->integer, static_cast<std::int64_t>(b.deviceId));
  EXPECT_EQ(AttachedDict(*entryB).find("DeviceID")->integer, static_cast<std::int64_t>(b.deviceId));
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
  EXPECT_EQ(dup.kind, Kind::kDuplicateSerial);
  EXPECT_EQ(dup.otherToken, "tokA");
  EXPECT_EQ(r.Size(), 1u);
  // Ids are never reused: detach and attach again gives a new one.
  EXPECT_TRUE(r.Detach("tokA", 1));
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
  const auto sub = r.Subscribe(
      [&seen](const RegistryEvent& e) {
        seen.push_back((e.attached ? "+" : "-") + std::to_string(e.entry.DeviceId));
      },
      current);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].Serial, "A");
  const auto b = r.Attach("tokB", "h:2", 1, props("B", 1));
  r.Attach("tokB", "h:2", 2, props("C", 2));
  EXPECT_EQ(r.Retain("tokB", {2}), 1u);  // B went while the farm was away
  EXPECT_EQ(r.Retain("tokA", {}), 1u);   // unlinked
  r.Unsubscribe(sub);
  r.Retain("tokB", {});
  EXPECT_EQ(seen, (std::vector<std::string>{"+2", "+3", "-2", "-1"}));
  EXPECT_EQ(b.deviceId, 2u);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(RegistryTest, ReusedRemoteIdWithAnotherSerialReplacesTheEntry) {
  Registry r;
  std::vector<std::string> seen;
  std::vector<DeviceEntry> current;
  r.Subscribe(
      [&seen](const RegistryEvent& e) {
        seen.push_back((e.attached ? "+" : "-") + std::to_string(e.entry.DeviceId));
      },
      current);
  r.Attach("tok", "h:1", 1, props("OLD", 1));
  const auto swapped = r.Attach("tok", "h:1", 1, props("NEW", 1));
  EXPECT_EQ(swapped.kind, Kind::kAdded);
  EXPECT_FALSE(r.BySerial("OLD"));
  EXPECT_EQ(seen, (std::vector<std::string>{"+1", "-1", "+2"}));
}

}  // namespace
}  // namespace zel::ioskit
