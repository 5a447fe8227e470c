// Trace ids come from a per-platform random source; each must be a version 4
// UUID in canonical lower-case form, and no two alike.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/handler.h"

namespace zel::server {
namespace {

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(TraceId, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newTraceId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE(isLowerHex(id[k])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << "version: " << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant: " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zel::server
