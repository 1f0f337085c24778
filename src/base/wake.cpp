/*
 * Carries wake-ups between threads as bytes in a pipe on which neither side ever blocks.
 */
#include "base/wake.h"

#include <fcntl.h>
#include <unistd.h>

namespace base {

std::shared_ptr<WakePipe> WakePipe::New() {
  return std::shared_ptr<WakePipe>(new WakePipe());
}

WakePipe::WakePipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void WakePipe::Wake() const {
  const char byte = 1;
  if (fds_[1] >= 0) (void)!::write(fds_[1], &byte, 1);
}

void WakePipe::Drain() const {
  char bytes[64];
  // With 100 bytes pending, reads return 64, then 36, then -1 at once, because the read end is
  // non-blocking.
  while (fds_[0] >= 0 && ::read(fds_[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace base
