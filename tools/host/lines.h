#pragma once

// The reading and writing side of a pipe to another process: whole writes, and lines read
// with or without a deadline. The demo host speaks to its X server and helper programs through
// them, and tests and benchmarks that play a host or a plug-in do too.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Writes all of `bytes`, going on after partial writes and interrupted calls; false once a
// write fails.
bool WriteAll(int fd, std::string_view bytes);

// How long poll() may wait for `until` to be kept: the milliseconds left, 0 once it has passed.
int PollTimeout(std::chrono::steady_clock::time_point until);

// Lines read from a descriptor it does not own into a buffer of its own, which grows to hold
// the longest line. One thread reads at a time.
class Lines {
 public:
  using Duration = std::chrono::milliseconds;

  explicit Lines(int fd = -1) : fd_(fd) {}

  // The next line without its line feed, valid until the next call; false at the end of the
  // input. Waits as long as the writer does, and copies nothing, so that a host played in a
  // benchmark costs little beside the code measured.
  bool Next(std::string_view& line);
  // The next line without its line feed; none at the deadline or at the end of the input.
  std::optional<std::string> Read(Duration deadline);
  // Everything further up to the end of the input; none at the deadline.
  std::optional<std::string> ReadToEnd(Duration deadline);

  // What was read after the last whole line: an input that ended inside a line left this.
  std::string_view Partial() const { return {buffer_.data() + start_, end_ - start_}; }
  // True when bytes wait in the buffer or on the descriptor.
  bool Pending();

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  using Clock = std::chrono::steady_clock;

  // The next whole line in the buffer, taken out of it.
  std::optional<std::string_view> take();
  // Reads once into the buffer's free end; false at the end of the input, or when nothing
  // came before `until` (when one is given).
  bool fill(std::optional<Clock::time_point> until);

  int fd_;
  bool ended_ = false;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  // the first byte not yet returned
  std::size_t end_ = 0;    // one past the last byte read
};

}  // namespace host
