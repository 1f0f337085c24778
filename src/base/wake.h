#pragma once

#include <memory>

namespace base {

// Wakes a thread that waits in an event loop, from any thread, without calling into that loop's
// library: a byte down a pipe whose read end the loop watches. Wakes that come before the loop
// looks are folded into one. Without a pipe (none could be had) Wake does nothing and ReadEnd
// is -1; the loop must then look by itself now and then.
//
// Contract: Wake on any thread; Drain and ReadEnd on the waking loop's thread. Shared
// (std::shared_ptr) by whoever wakes, so that its file descriptors stay open until the last of
// them is done: a loop that went never has a closed or reused descriptor written to.
class WakePipe {
 public:
  static std::shared_ptr<WakePipe> New();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // A full pipe has a wake-up pending already.
  void Wake() const;
  // Before the loop looks at what it was woken for.
  void Drain() const;
  int ReadEnd() const { return fds_[0]; }

 private:
  WakePipe();
  int fds_[2] = {-1, -1};
};

}  // namespace base
