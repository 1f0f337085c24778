/*
 * Writes whole byte ranges to a descriptor and cuts what is read from one into lines. take() hands
 * out a line already buffered, and fill() does one read when there is none; Next and Read
 * alternate the two, while ReadToEnd only fills. start_ and end_ bound the unread bytes, and
 * ended_ lets ReadToEnd tell the end of the input from a deadline.
 */
#include "lines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace host {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int PollTimeout(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

std::optional<std::string_view> Lines::take() {
  if (end_ == start_) return std::nullopt;
  const char* from = buffer_.data() + start_;
  const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
  if (!nl) return std::nullopt;
  const std::string_view line(from, static_cast<std::size_t>(nl - from));
  // The extra 1 skips the line feed: with "ab\ncd" buffered, start_ goes from 0 to 3. The returned
  // view points into buffer_, so the next fill() may invalidate it.
  start_ += line.size() + 1;
  return line;
}

bool Lines::fill(std::optional<Clock::time_point> until) {
  if (ended_) return false;
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // An empty buffer grows here too; a read of size 0 would return 0 and pass for the end of the
  // input.
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() + kChunk);
  if (until) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, PollTimeout(*until));
    // True here means "try again", not that bytes came; `until` is a fixed point in time, so
    // retries do not extend the wait.
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
  }
  const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

bool Lines::Next(std::string_view& line) {
  for (;;) {
    if (std::optional<std::string_view> l = take()) {
      line = *l;
      return true;
    }
    if (!fill(std::nullopt)) return false;
  }
}

std::optional<std::string> Lines::Read(Duration deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  for (;;) {
    if (std::optional<std::string_view> l = take()) return std::string(*l);
    if (!fill(until)) return std::nullopt;
  }
}

std::optional<std::string> Lines::ReadToEnd(Duration deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  while (fill(until)) {
  }
  // At a deadline the bytes read so far stay buffered for a later call.
  if (!ended_) return std::nullopt;
  std::string all(Partial());
  start_ = end_ = 0;
  return all;
}

bool Lines::Pending() {
  if (end_ > start_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace host
