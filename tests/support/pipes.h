#pragma once

// The host's side of a plug-in's pipes, for tests and benchmarks that play the host in this
// process or speak to a child process over its standard input and output.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Writes all of `bytes`, going on after partial writes and interrupted calls; false once a
// write fails.
bool WriteAll(int fd, std::string_view bytes);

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

// Two pipes between a host played here and a plug-in side: the plug-in reads PluginInput and
// writes PluginOutput, the host writes HostOutput and reads HostInput. Every end is closed
// once, by its Close call or on destruction. Aborts when the pipes cannot be made, as nothing
// that uses them could go on.
class Pipes {
 public:
  Pipes();
  ~Pipes();
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  int PluginInput() const { return toPlugin_[0]; }
  int PluginOutput() const { return fromPlugin_[1]; }
  int HostInput() const { return fromPlugin_[0]; }
  int HostOutput() const { return toPlugin_[1]; }

  // The plug-in sees the end of its input once it has read what was sent.
  void CloseHostOutput();
  // The plug-in's writes fail from now on.
  void CloseHostInput();
  // The host sees the end of the plug-in's output once it has read what was written.
  void ClosePluginOutput();

 private:
  int toPlugin_[2] = {-1, -1};
  int fromPlugin_[2] = {-1, -1};
};

}  // namespace testsupport
