#include "net/loop_pool.h"

#include <boost/asio/strand.hpp>

#include <algorithm>

#include "net/peer_user.h"

namespace zel::net {

// The services of an io_context are shut down (every handler and frame
// destroyed) only by its destructor, which is too late when frames of
// another loop still refer to it: the pool shuts all of them down first.
struct LoopPool::Loop : asio::io_context {
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{get_executor()};
};

LoopPool::LoopPool(int n) : shared_(false) {
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  n = std::max(2, n);
  for (int i = 0; i < n; ++i) {
    owned_.push_back(std::make_unique<Loop>());
    loops_.push_back(owned_.back().get());
  }
  openLoopState();
}

LoopPool::LoopPool(asio::io_context& only) : loops_{&only}, shared_(true) {
  openLoopState();
}

void LoopPool::openLoopState() {
  // Now, before any connection: a look-up that had to open its socket
  // later could find the descriptors all taken and refuse the owner.
  for (asio::io_context* loop : loops_) (void)asio::use_service<PeerUsers>(*loop);
}

LoopPool::~LoopPool() {
  Stop();
  Join();
  Shutdown();
}

asio::io_context& LoopPool::listenerLoop() {
  if (shared_) return home();
  const std::size_t i = 1 + next_.fetch_add(1, std::memory_order_relaxed) % (loops_.size() - 1);
  return *loops_[i];
}

asio::any_io_executor LoopPool::connectionExecutor() {
  if (shared_) return asio::make_strand(home());
  const std::size_t i = nextConn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->get_executor();
}

void LoopPool::Start() {
  for (std::size_t i = 1; i < owned_.size(); ++i) {
    threads_.emplace_back([loop = owned_[i].get()] { loop->run(); });
  }
}

void LoopPool::RunHome() {
  home().run();
}

void LoopPool::Stop() {
  for (auto& loop : owned_) {
    loop->stop();
  }
}

void LoopPool::Join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void LoopPool::Shutdown() {
  for (auto& loop : owned_) {
    loop->work.reset();
    loop->shutdown();
  }
}

}  // namespace zel::net
