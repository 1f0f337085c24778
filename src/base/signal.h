#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace base {

// A signal that fires once and can be waited on from any thread. Firing again does nothing.
class OneShot {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// A view of a shared OneShot that can only be waited on: whoever holds it cannot fire it.
// An empty view stands for "no signal".
class SignalView {
 public:
  SignalView() = default;
  explicit SignalView(std::shared_ptr<const OneShot> signal) : signal_(std::move(signal)) {}

  explicit operator bool() const { return signal_ != nullptr; }
  bool Fired() const { return signal_->Fired(); }
  void Wait() const { signal_->Wait(); }

 private:
  std::shared_ptr<const OneShot> signal_;
};

}  // namespace base
