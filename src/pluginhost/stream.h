#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginhost/records.h"

namespace pluginhost {

inline constexpr base::Error kEndOfInput{"EOF"};
inline constexpr base::Error kLineTooLong{"input line too long"};
inline constexpr base::Error kReadFailed{"reading standard input failed"};
inline constexpr base::Error kWriteFailed{"writing standard output failed"};

inline constexpr std::size_t kInitialLineBuffer = 4096;
inline constexpr std::size_t kMaxLineBuffer = 1048576;  // a line plus its line feed

// Pipe capacity that holds a content reply of the largest chunk the plug-in accepts (65536
// bytes, about 88 KB as a line) with room to spare.
inline constexpr int kPipeBytes = 262144;

// Raises the capacity of the pipe behind fd to kPipeBytes, so that the writer of a reply line
// hands it over in one go instead of waiting for the reader to drain the pipe mid-line (a
// pipe holds 64 KiB by default). Anything but a pipe, a pipe that is already as large, and a
// refusal (the user's quota of pipe memory is spent) leave the descriptor as it was: the
// stream then works as before, only slower.
void WidenPipe(int fd);

// Reads line-delimited input from a file descriptor with read(2) into its own buffer.
// Not thread-safe: one user at a time (the session loop, or the content broker under its
// mutex). The end of input and every error are final.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed (and without one carriage return right before it).
  // The view stays valid until the next call, and kReadablePadding bytes behind it may be
  // read (json.h), so that a decoder can parse it where it stands. Fails with kEndOfInput,
  // kLineTooLong or kReadFailed.
  base::Result<std::string_view> ReadLine();

  // Current size of the line buffer (starts at kInitialLineBuffer, doubles up to
  // kMaxLineBuffer while longer lines arrive).
  std::size_t BufferSize() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Writes one record per line with one write operation per line (partial writes are
// continued). Not thread-safe: one user at a time. The first failure is final. Lines are
// built in one buffer kept from line to line, so a stream of large messages takes no fresh
// memory per line.
class MessageWriter {
 public:
  explicit MessageWriter(int fd);

  base::Error Write(const Message& m);

 private:
  base::Error writeAll(std::string_view line);

  int fd_;
  base::Error failed_;
  std::string line_;
};

}  // namespace pluginhost
