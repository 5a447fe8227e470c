#include "net/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel::net {
namespace {

using std::chrono::milliseconds;

// Failures in a row wait 5 ms, then twice as long each time, never more than
// a second; one success starts the sequence again.
TEST(AcceptBackoff, DoublesToTheCeilingAndStartsOverAfterASuccess) {
  Backoff b = AcceptBackoff();
  std::vector<long> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(static_cast<long>(b.next().count()));
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.reset();
  EXPECT_EQ(b.next(), milliseconds(5));
  EXPECT_EQ(b.next(), milliseconds(10));
}

// A failure that must not lengthen the wait (the usbmux monitor's own
// descriptor shortage) waits the last wait again, or the first before any;
// the failures after it go on doubling from where they were.
TEST(Backoff, AgainRepeatsTheLastWaitWithoutLengtheningIt) {
  Backoff b(milliseconds(50), milliseconds(5'000));
  EXPECT_EQ(b.again(), milliseconds(50));
  EXPECT_EQ(b.next(), milliseconds(50));
  EXPECT_EQ(b.next(), milliseconds(100));
  EXPECT_EQ(b.again(), milliseconds(100));
  EXPECT_EQ(b.again(), milliseconds(100));
  EXPECT_EQ(b.next(), milliseconds(200));
  for (int i = 0; i < 10; ++i) b.next();
  EXPECT_EQ(b.again(), milliseconds(5'000));
  b.reset();
  EXPECT_EQ(b.again(), milliseconds(50));
}

}  // namespace
}  // namespace zel::net
