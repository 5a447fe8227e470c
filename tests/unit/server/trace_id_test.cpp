// Trace ids come from a per-platform random source; each must be a version 4
// UUID in canonical lower-case form, and no two alike.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/handler.h"
#include "support/uuid.h"

namespace zel::server {
namespace {

TEST(TraceId, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newTraceId();
    ASSERT_TRUE(zel::testing::IsUuidV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The check above rejects each way an id can be near but wrong.
TEST(TraceId, CheckRejectsNearMisses) {
  EXPECT_TRUE(zel::testing::IsUuidV4("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"));
  for (const char* bad : {
           "0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B",   // upper case
           "0f1e2d3c-4b5a-1978-8a6b-5c4d3e2f1a0b",   // version 1
           "0f1e2d3c-4b5a-4978-ca6b-5c4d3e2f1a0b",   // another variant
           "0f1e2d3c4b5a-4978-8a6b-5c4d3e2f1a0b-",   // a dash misplaced
           "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0",    // one digit short
           "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b0",  // one digit more
           "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0g",   // not hex
           "{f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b}",  // braced
       }) {
    EXPECT_FALSE(zel::testing::IsUuidV4(bad)) << bad;
  }
}

}  // namespace
}  // namespace zel::server
