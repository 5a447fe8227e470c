/*
 * A mutex-guarded slot passes one integer at a time between threads: an offer waits for it to
 * empty, a take for it to fill.
 */
#include "server/interrupt.h"

namespace zel::server {

OneSlotQueue Interrupt;

bool OneSlotQueue::Offer(int v, std::chrono::milliseconds wait) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !slot_.has_value(); })) return false;
    slot_ = v;
  }
  // Offers and takes wait on the same cv_, so notify_one could wake the wrong kind.
  cv_.notify_all();
  return true;
}

std::optional<int> OneSlotQueue::TakeFor(std::chrono::milliseconds wait) {
  std::optional<int> v;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return slot_.has_value(); })) return std::nullopt;
    v.swap(slot_);
  }
  cv_.notify_all();
  return v;
}

void OneSlotQueue::Clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot_.reset();
  }
  cv_.notify_all();
}

}  // namespace zel::server
