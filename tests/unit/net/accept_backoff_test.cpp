#include "net/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel::net {
namespace {

using std::chrono::milliseconds;

// Failures in a row wait 5 ms, then twice as long each time, never more than
// a second; one success starts the sequence again.
TEST(AcceptBackoff, DoublesToTheCeilingAndStartsOverAfterASuccess) {
  AcceptBackoff b;
  std::vector<long> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(static_cast<long>(b.next().count()));
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.reset();
  EXPECT_EQ(b.next(), milliseconds(5));
  EXPECT_EQ(b.next(), milliseconds(10));
}

}  // namespace
}  // namespace zel::net
