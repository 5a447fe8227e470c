/*
 * Runs queued jobs on threads started on demand and counts the answers still to be written. A
 * worker publishes its current job through a thread-local pointer, so code inside the job can mark
 * it without knowing the pool. The mark raises the pending count at once; the worker lowers it
 * after the job returns.
 */
#include "server/worker_pool.h"

#include <utility>

namespace zel::server {

namespace {

// The job a worker thread is running, for MarkAnswerForDelivery.
struct CurrentJob {
  Deliveries* deliveries = nullptr;
  bool marked = false;
};
thread_local CurrentJob* tCurrentJob = nullptr;

}  // namespace

void Deliveries::add() {
  std::lock_guard<std::mutex> lock(mu_);
  ++pending_;
}

void Deliveries::done() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --pending_;
  }
  cv_.notify_all();
}

bool Deliveries::waitAllWritten(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return pending_ == 0; });
}

void MarkAnswerForDelivery() {
  CurrentJob* job = tCurrentJob;
  // Repeated marks count once, matching the single done() in work().
  if (job == nullptr || job->marked || job->deliveries == nullptr) return;
  job->deliveries->add();
  job->marked = true;
}

WorkerPool::WorkerPool(std::size_t maxThreads, std::shared_ptr<Deliveries> deliveries)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), deliveries_(std::move(deliveries)) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return;  // the accept loop has ended; nothing enqueues then
    jobs_.push_back(std::move(fn));
    // Compared with the whole queue, as a notified thread stays in idle_ until it wakes: one idle
    // thread and two queued jobs (1 < 2) start another.
    if (idle_ < jobs_.size() && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { work(); });
    }
  }
  cv_.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
    // Joined outside mu_, which workers need to finish; a second call finds no threads left.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;  // shut down and drained
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    CurrentJob job{deliveries_.get(), false};
    tCurrentJob = &job;
    // The job writes the answer and closes the connection before it returns.
    fn();
    tCurrentJob = nullptr;
    if (job.marked) deliveries_->done();
  }
}

}  // namespace zel::server
