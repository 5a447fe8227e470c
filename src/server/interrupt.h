// Interrupt: the process-wide stop signal of the server, a queue of integers
// with room for exactly one value. HandleKill offers into it; Run takes from
// it. Created at load time, before any command runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zel::server {

class OneSlotQueue {
 public:
  // Puts v when the slot is free, waiting up to `wait` for it to become free.
  // True when v was put.
  bool Offer(int v, std::chrono::milliseconds wait);
  // Takes the value, waiting up to `wait` for one to arrive.
  std::optional<int> TakeFor(std::chrono::milliseconds wait);
  // Empties the slot (tests start from a fresh state).
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

extern OneSlotQueue Interrupt;

}  // namespace zel::server
