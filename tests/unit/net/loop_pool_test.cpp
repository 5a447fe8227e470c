// Where the server's loops put new connections. The fault this guards
// against: every connection of a listener on that listener's loop, so that
// all iOS devices (one endpoint) or one busy device share one thread
// however many cores the machine has.
#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <map>
#include <set>

#include "net/loop_pool.h"

namespace zel::net {
namespace {

asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

TEST(LoopPoolTest, ConnectionsGoToEveryLoopInTurn) {
  for (const int n : {2, 3, 4}) {
    SCOPED_TRACE(n);
    LoopPool pool(n);
    // A listener accepts on one loop; its connections still spread.
    asio::io_context& listener = pool.listenerLoop();
    std::map<asio::execution_context*, int> perLoop;
    for (int i = 0; i < 4 * n; ++i) ++perLoop[contextOf(pool.connectionExecutor())];
    EXPECT_EQ(perLoop.size(), static_cast<std::size_t>(n)) << "loops that got connections";
    for (const auto& [loop, count] : perLoop) EXPECT_EQ(count, 4) << "connections of one loop";
    EXPECT_EQ(perLoop.count(&pool.home()), 1u) << "the home loop relays too";
    EXPECT_EQ(perLoop.count(&listener), 1u);
  }
}

// A test's one-loop pool: every connection a strand of its own on that loop.
TEST(LoopPoolTest, TheOneLoopFormGivesEachConnectionAStrandOfThatLoop) {
  asio::io_context io;
  LoopPool pool(io);
  const auto a = pool.connectionExecutor();
  const auto b = pool.connectionExecutor();
  EXPECT_EQ(contextOf(a), &io);
  EXPECT_EQ(contextOf(b), &io);
  EXPECT_NE(a, b) << "two connections share a strand";
}

}  // namespace
}  // namespace zel::net
