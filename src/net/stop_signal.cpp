/*
 * Stops a group of tasks once and lets a coroutine wait for their end. The signal, its wakers and
 * its members share one State, so a Member or Waker may outlive the signal. stop() posts each
 * waker to its own executor, and the last Member released does the same for the timers waitEnded()
 * sleeps on. Both take their list under the mutex and post after dropping it.
 */
#include "net/stop_signal.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <utility>

namespace zel::net {

struct StopSignal::Waker::Entry {
  asio::any_io_executor ex;
  std::function<void()> wake;
  bool live = true;  // touched on ex only
};

struct StopSignal::State {
  std::mutex mu;
  bool stopped = false;                                    // under mu
  std::vector<std::shared_ptr<Waker::Entry>> wakers;       // under mu
  int members = 0;                                         // under mu
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // under mu
};

namespace {

void wakeOn(const std::shared_ptr<StopSignal::Waker::Entry>& e) {
  asio::post(e->ex, [e] {
    // The captured e keeps the entry alive until this runs; a Waker destroyed after the post has
    // cleared live, so its callback is skipped.
    if (e->live) e->wake();
  });
}

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

std::mutex& StopSignal::mu() {
  return state_->mu;
}
bool StopSignal::stoppedLocked() const {
  return state_->stopped;
}

bool StopSignal::stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

void StopSignal::stop() {
  std::vector<std::shared_ptr<Waker::Entry>> wakers;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    // Taken together with setting stopped: a Waker made later sees the flag and posts for itself,
    // so none is missed or woken twice.
    wakers.swap(state_->wakers);
  }
  for (const auto& e : wakers) wakeOn(e);
}

StopSignal::Waker::Waker(StopSignal& signal, asio::any_io_executor ex, std::function<void()> wake)
    : state_(signal.state_),
      entry_(std::make_shared<Entry>(Entry{std::move(ex), std::move(wake)})) {
  bool now = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) {
      now = true;
    } else {
      state_->wakers.push_back(entry_);
    }
  }
  if (now) wakeOn(entry_);
}

StopSignal::Waker::~Waker() {
  entry_->live = false;
  std::lock_guard lock(state_->mu);
  std::erase(state_->wakers, entry_);
}

StopSignal::Member StopSignal::join() {
  return Member(state_);
}

StopSignal::Member::Member(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->members;
}

void StopSignal::Member::release() {
  // Null after an earlier release or a move, so the destructor cannot count down twice.
  if (!state_) return;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->members == 0) waiters.swap(state_->waiters);
  }
  state_.reset();
  for (const auto& w : waiters) {
    // A waiter whose timer is gone has stopped waiting already.
    if (auto timer = w.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

int StopSignal::members() const {
  std::lock_guard lock(state_->mu);
  return state_->members;
}

// The signal must outlive this wait, as state_ is read through it again after the suspension.
asio::awaitable<bool> StopSignal::waitEnded(std::chrono::milliseconds bound) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_after(bound);
  {
    std::lock_guard lock(state_->mu);
    if (state_->members == 0) co_return true;
    state_->waiters.push_back(timer);
  }
  // The last member's cancel is posted to this executor, so it cannot come
  // between the look above and this wait.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->waiters, [&](const auto& w) { return w.lock() == timer; });
  // The count decides, not how the wait ended: a member that joined meanwhile gives false even
  // after a cancel.
  co_return state_->members == 0;
}

}  // namespace zel::net
