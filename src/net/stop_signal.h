// One stop for a group of tasks that run on different executors (a linked
// device's liveness watch, its accept loop and its usbmux monitor each run on
// a strand of their own). stop() marks the group once, from any thread, and
// runs each task's waker on that task's own executor, where it may cancel the
// timer or close the socket the task waits on: no task's objects are touched
// from another thread. Each task holds a place in the group while it runs, so
// that whoever stops the group can then wait, bounded, until all have ended,
// and only then undo what they made.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zel::net {

namespace asio = boost::asio;

class StopSignal {
  struct State;

 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // What wakes one task at the stop, from its making until its end. Make and
  // destroy it on ex, the task's executor (a strand, or a loop run by one
  // thread): the waker runs there, and never after the Waker is gone. Made
  // after the stop, it wakes at once (posted).
  class Waker {
   public:
    Waker(StopSignal& signal, asio::any_io_executor ex, std::function<void()> wake);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    struct Entry;

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // A task's place in the group: from join() until it is destroyed or
  // released, whichever comes first (also when its coroutine's frame is
  // destroyed unfinished with its io_context).
  class Member {
   public:
    Member(Member&& other) noexcept : state_(std::move(other.state_)) {}
    Member& operator=(Member&&) = delete;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member() { release(); }
    void release();

   private:
    friend class StopSignal;
    explicit Member(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;  // null once released
  };

  bool stopped() const;
  // Marks the group stopped and wakes every waker. Any thread; once.
  void stop();
  // Runs f under the signal's lock unless the group is stopped; false then.
  // stop() waits for an f in progress, so what f changes is either done
  // before the stop returns or not done at all.
  template <typename F>
  bool unlessStopped(F&& f) {
    std::lock_guard lock(mu());
    if (stoppedLocked()) return false;
    f();
    return true;
  }

  Member join();
  int members() const;
  // Waits on the calling coroutine's executor (a strand, or a loop run by
  // one thread) until no member is left, at most bound; true when none is.
  asio::awaitable<bool> waitEnded(std::chrono::milliseconds bound);

 private:
  std::mutex& mu();
  bool stoppedLocked() const;
  std::shared_ptr<State> state_;
};

}  // namespace zel::net
