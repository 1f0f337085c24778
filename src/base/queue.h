#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancel.h"

namespace base {

// A queue that holds at most one item. Any thread may call any operation; the queue's own
// mutex guards the item and is never held while a caller's code runs.
template <class T>
class Queue {
 public:
  // Waits while the queue is full.
  void Put(T item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !item_.has_value(); });
    item_.emplace(std::move(item));
    changed_.notify_all();
  }

  // Puts without waiting; false (and the item dropped) when the queue is full.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (item_) return false;
    item_.emplace(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Waits for an item and takes it.
  T Take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return item_.has_value(); });
    return takeLocked();
  }

  // Takes the item if there is one; never waits.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (!item_) return std::nullopt;
    return takeLocked();
  }

  // Whether an item waits; a snapshot that another thread's take or put may change at once.
  bool Full() {
    std::lock_guard lock(mu_);
    return item_.has_value();
  }

  // Waits for whichever comes first: an item (taken and returned) or the end of the context
  // (nothing). When both are ready either may be taken.
  std::optional<T> TakeOrCancel(const CancelContext& ctx) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, ctx.Token(), [&] { return item_.has_value(); })) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
    T item = std::move(*item_);
    item_.reset();
    changed_.notify_all();
    return item;
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::optional<T> item_;
};

}  // namespace base
