#include "base/stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace base {
namespace {

// Guards the count and the saved descriptor: descriptor 2 is switched, and written through,
// under it only.
std::mutex mu;
int users = 0;
// The real standard error while silenced; -1 otherwise.
int saved = -1;

}  // namespace

QuietStderr::QuietStderr() {
  const std::lock_guard lock(mu);
  if (users++ > 0) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (null >= 0 && saved >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
}

QuietStderr::~QuietStderr() {
  const std::lock_guard lock(mu);
  if (--users > 0) return;
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  saved = -1;
}

void WriteStderr(std::string_view text) {
  const std::lock_guard lock(mu);
  [[maybe_unused]] ssize_t written =
      ::write(saved >= 0 ? saved : STDERR_FILENO, text.data(), text.size());
}

}  // namespace base
