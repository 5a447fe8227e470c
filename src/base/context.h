// Context: an immutable set of request-scoped values (the trace id) that a
// request hands to every task it starts. Copies share the same values; a
// default-constructed Context is "no context".
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

namespace zel {

class Context {
 public:
  Context() = default;

  // A new context holding every value of this one plus key = value.
  Context WithValue(const std::string& key, std::any value) const {
    auto values = std::make_shared<Map>(values_ ? *values_ : Map{});
    (*values)[key] = std::move(value);
    Context next;
    next.values_ = std::move(values);
    return next;
  }

  // The value under key, or nullptr. Safe from any thread.
  const std::any* Value(const std::string& key) const {
    if (!values_) return nullptr;
    auto it = values_->find(key);
    return it == values_->end() ? nullptr : &it->second;
  }

  bool empty() const { return values_ == nullptr; }

 private:
  using Map = std::map<std::string, std::any>;
  std::shared_ptr<const Map> values_;
};

// The key under which a request's trace id is stored.
inline constexpr const char* kTraceIdKey = "X-TRACE-ID";

}  // namespace zel
