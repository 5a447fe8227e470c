// WorkerPool: the HTTP server's task queue. It grows one thread at a time,
// up to a fixed ceiling, whenever a connection arrives and no thread is idle,
// so that requests blocked on a slow or silent remote (a /connect waits for
// the dial and the handshake) never keep /ping waiting behind them.
//
// It also tracks the answers that must reach their client before the process
// may end (the /kill answer): a handler marks its own connection with
// MarkAnswerForDelivery(); the mark is released when the worker has written
// the answer and closed that connection.
//
// enqueue() and shutdown() are called by the HTTP server's accept thread;
// MarkAnswerForDelivery() from a handler on a worker thread; Deliveries may be
// waited on from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zel::server {

// Counts connections whose answer must be written before the server stops.
class Deliveries {
 public:
  void add();
  void done();
  // True when no marked answer is pending any more; false when `deadline`
  // came first.
  bool waitAllWritten(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t maxThreads, std::shared_ptr<Deliveries> deliveries);
  ~WorkerPool() override;

  void enqueue(std::function<void()> fn) override;
  // Runs the jobs already queued, then joins every thread. Jobs still running
  // are waited for.
  void shutdown() override;

 private:
  void work();

  const std::size_t maxThreads_;
  const std::shared_ptr<Deliveries> deliveries_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// Called by a handler: the answer it is about to give must reach the client
// before the process ends. Does nothing outside a WorkerPool thread.
void MarkAnswerForDelivery();

}  // namespace zel::server
