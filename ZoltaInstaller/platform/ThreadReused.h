#pragma once

#include <optional>
#include <utility>

namespace zolta {

// A `T` per thread, made when the thread first needs one and kept for its next use: for what is dear to make
// for every file of thousands (large allocations that the allocator maps and unmaps each time). A nested use
// on the same thread, while the kept one is in use, gets a fresh `T` of its own. `Tag` tells apart uses of
// the same type.
template <typename Tag, typename T>
class ThreadReused {
 public:
  template <typename Make>
  explicit ThreadReused(Make make) : reused_(!inUse_) {
    if (!reused_) {
      own_.emplace(make());
      return;
    }
    inUse_ = true;
    if (!kept_) kept_.emplace(make());
  }
  ~ThreadReused() {
    if (reused_) inUse_ = false;
  }
  ThreadReused(const ThreadReused&) = delete;
  ThreadReused& operator=(const ThreadReused&) = delete;

  T& get() { return reused_ ? *kept_ : *own_; }

 private:
  static thread_local std::optional<T> kept_;
  static thread_local bool inUse_;
  bool reused_;
  std::optional<T> own_;
};

template <typename Tag, typename T>
thread_local std::optional<T> ThreadReused<Tag, T>::kept_;
template <typename Tag, typename T>
thread_local bool ThreadReused<Tag, T>::inUse_ = false;

}  // namespace zolta
