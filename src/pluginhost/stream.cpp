#include "pluginhost/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pluginhost/json.h"

namespace pluginhost {
namespace {

// Waits until fd is ready after a non-blocking descriptor said EAGAIN. A descriptor that the
// host handed over in non-blocking mode is then served as if it blocked.
bool waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A line buffer of `size` bytes and kReadablePadding more behind them, so that the padding
// behind a line that ends at the buffer's end is there too. Zeroed, so that whatever is read
// behind a line has been written.
std::unique_ptr<char[]> paddedBuffer(std::size_t size) {
  return std::make_unique<char[]>(size + kReadablePadding);
}

}  // namespace

void WidenPipe(int fd) {
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || now >= kPipeBytes) return;
  // A refusal is no failure of the stream: the pipe keeps the capacity it has.
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

// The buffer holds [begin, end) of unread input; [begin, scanned) is known to hold no line
// feed, so a line arriving in many small reads is searched only once.
struct LineReader::State {
  int fd;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t begin = 0;
  std::size_t scanned = 0;
  std::size_t end = 0;
  base::Error pending;  // end of input or read failure, reported once the buffer is drained
  base::Error final;    // reported on every later call

  // Makes room behind end: drops consumed bytes first, grows only when the unread bytes fill
  // the whole buffer. False when the line cannot fit even the largest buffer.
  bool makeRoom() {
    if (end < cap) return true;
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      scanned -= begin;
      end -= begin;
      begin = 0;
      return true;
    }
    if (cap >= kMaxLineBuffer) return false;
    std::size_t grown = cap * 2;
    auto next = paddedBuffer(grown);
    std::memcpy(next.get(), buf.get(), end);
    buf = std::move(next);
    cap = grown;
    return true;
  }

  // One read(2) into the free space; sets pending at the end of input or on failure.
  void fill() {
    for (;;) {
      ssize_t n = ::read(fd, buf.get() + end, cap - end);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        return;
      }
      if (n == 0) {
        pending = kEndOfInput;
        return;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLIN)) continue;
      pending = kReadFailed;
      return;
    }
  }

  std::string_view take(std::size_t lineEnd, std::size_t next) {
    std::size_t len = lineEnd - begin;
    const char* p = buf.get() + begin;
    if (len > 0 && p[len - 1] == '\r') --len;
    begin = scanned = next;
    return {p, len};
  }
};

LineReader::LineReader(int fd) : s_(std::make_unique<State>()) {
  s_->fd = fd;
  s_->cap = kInitialLineBuffer;
  s_->buf = paddedBuffer(s_->cap);
}

LineReader::~LineReader() = default;

std::size_t LineReader::BufferSize() const {
  return s_->cap;
}

base::Result<std::string_view> LineReader::ReadLine() {
  State& s = *s_;
  if (s.final) return s.final;
  for (;;) {
    if (s.scanned < s.end) {
      auto* lf =
          static_cast<const char*>(std::memchr(s.buf.get() + s.scanned, '\n', s.end - s.scanned));
      if (lf) {
        std::size_t at = static_cast<std::size_t>(lf - s.buf.get());
        return s.take(at, at + 1);
      }
      s.scanned = s.end;
    }
    if (s.pending) {
      if (s.begin < s.end) return s.take(s.end, s.end);
      s.final = s.pending;
      return s.final;
    }
    if (s.begin == s.end) s.begin = s.scanned = s.end = 0;
    if (!s.makeRoom()) {
      s.final = kLineTooLong;
      return s.final;
    }
    s.fill();
  }
}

MessageWriter::MessageWriter(int fd) : fd_(fd) {}

base::Error MessageWriter::Write(const Message& m) {
  if (failed_) return failed_;
  EncodeInto(line_, m);
  line_.push_back('\n');
  return writeAll(line_);
}

base::Error MessageWriter::writeAll(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd_, POLLOUT)) continue;
    failed_ = kWriteFailed;
    return failed_;
  }
  return {};
}

}  // namespace pluginhost
