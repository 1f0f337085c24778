#include "pluginhost/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pluginhost/envelope.h"
#include "pluginhost/json.h"

// Records are built with designated initializers naming only the members that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pluginhost {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
  void put(std::string_view s) const {
    ASSERT_EQ(::write(write.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int available() const {
    int n = -1;
    EXPECT_EQ(::ioctl(read.get(), FIONREAD, &n), 0);
    return n;
  }
};

// A file in memory holding data, positioned at its start: input of any size without a
// second thread.
Fd memfdWith(std::string_view data) {
  Fd fd(::memfd_create("lines", 0));
  EXPECT_GE(fd.get(), 0);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Every line until the reader reports an error; the error is returned last.
std::vector<std::string> drain(LineReader& r, base::Error* end) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.ReadLine();
    if (!line.ok()) {
      *end = line.error();
      return lines;
    }
    lines.emplace_back(line.value());
  }
}

TEST(LineReader, FramingCases) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf ends a line", "a\r\nb\n", {"a", "b"}},
      {"only the carriage return before the line feed goes", "a\r\r\n", {"a\r"}},
      {"carriage return inside a line stays", "a\rb\n", {"a\rb"}},
      {"last line without line feed", "a", {"a"}},
      {"last line loses its trailing carriage return", "x\na\r", {"x", "a"}},
      {"lone line feed is an empty line", "\n", {""}},
      {"empty lines are not skipped", "a\n\n\r\nb\n", {"a", "", "", "b"}},
      {"no input, no line", "", {}},
      {"nothing after the last line feed", "a\nb\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.put(c.input);
    p.write.reset();
    LineReader r(p.read.get());
    base::Error end;
    EXPECT_EQ(drain(r, &end), c.lines) << c.name;
    EXPECT_EQ(end, kEndOfInput) << c.name;
    EXPECT_EQ(r.ReadLine().error(), kEndOfInput) << c.name;
  }
}

TEST(LineReader, ReadAheadStaysForTheNextCall) {
  Pipe p;
  LineReader r(p.read.get());
  p.put("ab\ncd");
  EXPECT_EQ(r.ReadLine().value(), "ab");
  p.put("ef\ngh\n");
  EXPECT_EQ(r.ReadLine().value(), "cdef");
  EXPECT_EQ(p.available(), 0);  // everything was read ahead in one read
  EXPECT_EQ(r.ReadLine().value(), "gh");
}

TEST(LineReader, LongestLineWithLineFeedIsDelivered) {
  const std::string line(kMaxLineBuffer - 1, 'x');
  Fd in = memfdWith(line + "\nnext\n");
  LineReader r(in.get());
  EXPECT_EQ(r.BufferSize(), kInitialLineBuffer);
  auto got = r.ReadLine();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), line);
  EXPECT_EQ(r.BufferSize(), kMaxLineBuffer);
  EXPECT_EQ(r.ReadLine().value(), "next");
  EXPECT_EQ(r.ReadLine().error(), kEndOfInput);
}

TEST(LineReader, LongestLineCountsItsCarriageReturn) {
  Fd in = memfdWith(std::string(kMaxLineBuffer - 1, 'x') + "\r\n");
  LineReader r(in.get());
  EXPECT_EQ(r.ReadLine().error(), kLineTooLong);
}

TEST(LineReader, TooLongLineFailsForGood) {
  Fd in = memfdWith(std::string(kMaxLineBuffer, 'x') + "\nnext\n");
  LineReader r(in.get());
  EXPECT_EQ(r.ReadLine().error(), kLineTooLong);
  EXPECT_EQ(r.ReadLine().error(), kLineTooLong);
  EXPECT_EQ(r.ReadLine().error(), kLineTooLong);
  EXPECT_EQ(r.BufferSize(), kMaxLineBuffer);
}

TEST(LineReader, LongestLastLineWithoutLineFeedIsDelivered) {
  const std::string line(kMaxLineBuffer - 1, 'y');
  Fd in = memfdWith(line);
  LineReader r(in.get());
  auto got = r.ReadLine();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), line);
  EXPECT_EQ(r.ReadLine().error(), kEndOfInput);
}

TEST(LineReader, TooLongLastLineWithoutLineFeedFails) {
  Fd in = memfdWith(std::string(kMaxLineBuffer, 'y'));
  LineReader r(in.get());
  EXPECT_EQ(r.ReadLine().error(), kLineTooLong);
  EXPECT_EQ(r.ReadLine().error(), kLineTooLong);
}

TEST(LineReader, BufferDoublesOnlyWhileLongerLinesArrive) {
  std::string input = std::string(100, 'a') + "\n" + std::string(5000, 'b') + "\n";
  for (int i = 0; i < 50; ++i)
    input += std::string(3000, 'c') + "\n";
  Fd in = memfdWith(input);
  LineReader r(in.get());
  EXPECT_EQ(r.ReadLine().value().size(), 100u);
  EXPECT_EQ(r.BufferSize(), kInitialLineBuffer);
  EXPECT_EQ(r.ReadLine().value().size(), 5000u);
  EXPECT_EQ(r.BufferSize(), 2 * kInitialLineBuffer);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(r.ReadLine().value(), std::string(3000, 'c'));
  EXPECT_EQ(r.BufferSize(), 2 * kInitialLineBuffer);
}

// After the end of input the reader must not read again: new data placed behind the same
// descriptor number stays unread.
TEST(LineReader, EndOfInputIsFinalWithoutReading) {
  Pipe first;
  LineReader r(first.read.get());
  first.put("a\n");
  first.write.reset();
  EXPECT_EQ(r.ReadLine().value(), "a");
  EXPECT_EQ(r.ReadLine().error(), kEndOfInput);

  Pipe second;
  second.put("b\n");
  ASSERT_EQ(::dup2(second.read.get(), first.read.get()), first.read.get());
  EXPECT_EQ(r.ReadLine().error(), kEndOfInput);
  EXPECT_EQ(second.available(), 2);
}

// A read failure after an unterminated line: the line comes first, then the failure, which
// then repeats without reading. The failure is provoked by putting a write-only descriptor
// behind the reader's descriptor number.
TEST(LineReader, ReadFailureDeliversPendingLineThenRepeats) {
  Pipe in;
  LineReader r(in.read.get());
  in.put("a\nrest");
  EXPECT_EQ(r.ReadLine().value(), "a");

  Pipe broken;
  ASSERT_EQ(::dup2(broken.write.get(), in.read.get()), in.read.get());
  EXPECT_EQ(r.ReadLine().value(), "rest");
  EXPECT_EQ(r.ReadLine().error(), kReadFailed);

  Pipe fresh;
  fresh.put("c\n");
  ASSERT_EQ(::dup2(fresh.read.get(), in.read.get()), in.read.get());
  EXPECT_EQ(r.ReadLine().error(), kReadFailed);
  EXPECT_EQ(fresh.available(), 2);
}

TEST(LineReader, NonBlockingInputIsWaitedFor) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.read.get(), F_SETFL, O_NONBLOCK), 0);
  LineReader r(p.read.get());
  std::thread writer([&] {
    p.put("hello ");
    p.put("world\n");
  });
  auto line = r.ReadLine();
  writer.join();
  EXPECT_EQ(line.value(), "hello world");
}

std::string readAll(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(MessageWriter, WritesOneLinePerMessage) {
  Pipe p;
  MessageWriter w(p.write.get());
  Message m = Envelope("handshake", kTypeHandshake);
  ASSERT_FALSE(w.Write(m));
  ASSERT_FALSE(w.Write(Envelope("a", kTypeShutdown)));
  p.write.reset();
  EXPECT_EQ(readAll(p.read.get()),
            "{\"protocol\":\"quarn-plugin\",\"version\":1,\"id\":\"handshake\","
            "\"type\":\"handshake\"}\n"
            "{\"protocol\":\"quarn-plugin\",\"version\":1,\"id\":\"a\",\"type\":\"shutdown\"}\n");
}

// A line much larger than the pipe's buffer, into a non-blocking pipe: the writer continues
// partial writes and waits whenever the pipe is full.
TEST(MessageWriter, ContinuesPartialWrites) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
  std::string json = "\"";
  json.append(1 << 20, 'z');
  json += '"';
  std::string got;
  const Message m = Envelope("big", kTypeResponse, "", "", json);
  std::thread reader([&] { got = readAll(p.read.get()); });
  MessageWriter w(p.write.get());
  base::Error err = w.Write(m);
  p.write.reset();
  reader.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(got, Encode(m) + "\n");
}

// The writer keeps its line buffer from line to line: a short line after a long one must carry
// nothing of the long one.
TEST(MessageWriter, ShortLineAfterLongLineCarriesNothingOfIt) {
  Pipe p;
  WidenPipe(p.write.get());
  std::string json = "\"";
  json.append(5000, 'y');
  json += '"';
  const Message long_ = Envelope("long", kTypeResponse, kCapability, kMethodContentRead, json);
  const Message short_ = Envelope("s", kTypeShutdown);
  std::string got;
  std::thread reader([&] { got = readAll(p.read.get()); });
  MessageWriter w(p.write.get());
  EXPECT_FALSE(w.Write(long_));
  EXPECT_FALSE(w.Write(short_));
  EXPECT_FALSE(w.Write(long_));
  p.write.reset();
  reader.join();
  EXPECT_EQ(got, Encode(long_) + "\n" + Encode(short_) + "\n" + Encode(long_) + "\n");
}

// A content reply of the largest chunk is about 88 KB as a line, more than a pipe holds by
// default: a widened pipe takes it whole while nobody reads.
TEST(WidenPipe, PipeTakesAWholeContentReplyLine) {
  Pipe p;
  WidenPipe(p.read.get());
  EXPECT_GE(::fcntl(p.write.get(), F_GETPIPE_SZ), kPipeBytes);
  ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string line(88 * 1024, 'r');
  EXPECT_EQ(::write(p.write.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// What is not a pipe, or no descriptor at all, is left as it was and still works.
TEST(WidenPipe, AnythingButAPipeIsLeftAlone) {
  WidenPipe(-1);
  Fd file(::memfd_create("widen", 0));
  ASSERT_GE(file.get(), 0);
  WidenPipe(file.get());
  MessageWriter w(file.get());
  ASSERT_FALSE(w.Write(Envelope("a", kTypeShutdown)));
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(file.get()), Encode(Envelope("a", kTypeShutdown)) + "\n");
}

// The process ignores SIGPIPE, so writing to a pipe whose reader is gone fails with EPIPE.
// Afterwards nothing is written any more, even to a working descriptor behind the same number.
TEST(MessageWriter, FirstFailureIsFinal) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.read.reset();
  MessageWriter w(p.write.get());
  Message m = Envelope("x", kTypeResponse);
  EXPECT_EQ(w.Write(m), kWriteFailed);

  Pipe fresh;
  ASSERT_EQ(::dup2(fresh.write.get(), p.write.get()), p.write.get());
  EXPECT_EQ(w.Write(m), kWriteFailed);
  EXPECT_EQ(fresh.available(), 0);
}

}  // namespace
}  // namespace pluginhost
