// What every spawned task of the device link and of the server shares: the
// completion handler that keeps an escaping exception from vanishing, and a
// count of live tasks that a throw cannot leave wrong.
//
// Spawn a coroutine as
//   asio::co_spawn(ex, std::move(task), LogEscaped{"liveness watch"});
// rather than with asio::detached, which drops whatever the task throws.
#pragma once

#include <atomic>
#include <exception>
#include <memory>

namespace zel::net {

// The completion handler of a spawned task that gives no value: an
// exception that escaped it becomes the error line "<what> failed:<reason>"
// (plain, without trace id) instead of ending the thread that runs the
// io_context, or vanishing. A task that returns normally logs nothing.
// `what` names the task and must outlive the handler (a literal).
struct LogEscaped {
  const char* what;
  void operator()(std::exception_ptr escaped) const;
};

// A count of live tasks. hold() counts one more at once, on the spawning
// thread, so the count is right as soon as the spawn returns; the Hold it
// gives, moved into the task, counts one less when it is destroyed: when the
// task returns, when it throws, and when its frame is destroyed unfinished
// with its io_context. The count lives as long as the last Hold, so a frame
// destroyed after the counter's owner touches nothing freed.
class TaskCount {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : n_(std::move(other.n_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (n_) --*n_;
    }

   private:
    friend class TaskCount;
    explicit Hold(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) { ++*n_; }
    std::shared_ptr<std::atomic<int>> n_;  // null once moved from
  };

  Hold hold() { return Hold(n_); }
  int running() const { return n_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> n_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zel::net
