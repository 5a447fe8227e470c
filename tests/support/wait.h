// Waiting for a condition without sleeping for a guessed time: poll it,
// bounded, and report whether it came.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zel::testing {

// Polls pred every `every` until it holds or `bound` passes. After the
// bound it looks once more, so that a condition met just then still counts.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds bound = std::chrono::seconds(10),
                    std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zel::testing
