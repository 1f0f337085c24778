// Reading one 20 MiB entry through the content broker over real pipes, against the bare
// transport: the same request/reply lock-step where the plug-in side only reads each reply
// line into a buffer. A host thread in the same process answers every request with a reply
// line prepared in advance.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/cancel.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kEntryBytes = std::size_t{20} << 20;
constexpr std::size_t kRequests = kEntryBytes / kChunk;
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

pluginhost::Message parentMessage() {
  pluginhost::Message m;
  m.Protocol = pluginhost::kProtocol;
  m.Version = pluginhost::kVersion;
  m.ID = "act-1";
  m.Type = pluginhost::kTypeRequest;
  m.Capability = pluginhost::kCapability;
  m.Method = pluginhost::kMethodExecute;
  return m;
}

pluginhost::ContentHandle handle() {
  pluginhost::ContentHandle h;
  h.Token = kToken;
  h.SchemaVersion = 1;
  h.MaxChunkBytes = kChunk;
  h.MaxTotalBytes = 67108864;
  h.MaxReadRequests = 1024;
  h.EntryCount = 1;
  h.MaxSessionTotalBytes = 4294967296;
  h.MaxSessionReadRequests = 65536;
  return h;
}

// The reply lines of one read of the entry, line feeds included, in request order.
const std::vector<std::string>& replies() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kRequests; ++i) {
      pluginhost::ContentReadResult r;
      r.Token = kToken;
      r.Bytes.resize(kChunk);
      for (std::size_t k = 0; k < kChunk; ++k)
        r.Bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
      r.Eof = i + 1 == kRequests;
      r.EntryIndex = 0;
      pluginhost::Message m = parentMessage();
      m.ID = "act-1-content-" + std::to_string(i + 1);
      m.Type = pluginhost::kTypeResponse;
      m.Method = pluginhost::kMethodContentRead;
      m.Payload = pluginhost::Encode(r);
      out.push_back(pluginhost::Encode(m) + "\n");
    }
    return out;
  }();
  return lines;
}

// The request lines the broker writes for one read, line feeds included.
const std::vector<std::string>& requests() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kRequests; ++i) {
      pluginhost::ContentReadRequest r;
      r.ParentRequestID = "act-1";
      r.Token = kToken;
      r.MaxBytes = kChunk;
      r.EntryIndex = 0;
      pluginhost::Message m = parentMessage();
      m.ID = "act-1-content-" + std::to_string(i + 1);
      m.Method = pluginhost::kMethodContentRead;
      m.Payload = pluginhost::Encode(r);
      out.push_back(pluginhost::Encode(m) + "\n");
    }
    return out;
  }();
  return lines;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads lines into a buffer of its own without looking at them; false at the end of input.
class rawLines {
 public:
  explicit rawLines(int fd) : fd_(fd), buf_(1 << 20) {}

  bool next(std::string_view& line) {
    for (;;) {
      if (auto* nl = static_cast<char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_))) {
        line = std::string_view(buf_.data() + start_, nl - (buf_.data() + start_));
        start_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
        return true;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Two pipes and a host thread that answers the n-th request of every read with the n-th reply.
class wire {
 public:
  wire() {
    if (::pipe2(toPlugin_, O_CLOEXEC) != 0 || ::pipe2(fromPlugin_, O_CLOEXEC) != 0) std::abort();
    host_ = std::thread([this] {
      rawLines in(fromPlugin_[0]);
      std::string_view line;
      for (std::size_t n = 0; in.next(line); ++n)
        writeAll(toPlugin_[1], replies()[n % kRequests]);
    });
  }
  ~wire() {
    ::close(fromPlugin_[1]);
    host_.join();
    ::close(fromPlugin_[0]);
    ::close(toPlugin_[0]);
    ::close(toPlugin_[1]);
  }
  int pluginInput() const { return toPlugin_[0]; }
  int pluginOutput() const { return fromPlugin_[1]; }

 private:
  int toPlugin_[2];
  int fromPlugin_[2];
  std::thread host_;
};

long minorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Page faults per iteration: fresh memory is what the plug-in side pays most for here.
void countFaults(benchmark::State& state, long before) {
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_BrokerRead(benchmark::State& state) {
  replies();
  wire w;
  pluginhost::LineReader scanner(w.pluginInput());
  pluginhost::MessageWriter encoder(w.pluginOutput());
  const pluginhost::Message parent = parentMessage();
  const pluginhost::ContentHandle h = handle();
  const long faults = minorFaults();
  for (auto _ : state) {
    protocol::contentBroker broker(scanner, encoder, parent, h);
    base::Result<std::vector<std::uint8_t>> got = broker.read(base::CancelContext(), 0);
    if (!got.ok() || got.value().size() != kEntryBytes) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(got.value().data());
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}
BENCHMARK(BM_BrokerRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareTransport(benchmark::State& state) {
  replies();
  requests();
  wire w;
  rawLines in(w.pluginInput());
  const long faults = minorFaults();
  for (auto _ : state) {
    std::string_view line;
    for (const std::string& request : requests()) {
      writeAll(w.pluginOutput(), request);
      if (!in.next(line)) {
        state.SkipWithError("input ended");
        return;
      }
      benchmark::DoNotOptimize(line.data());
    }
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}
BENCHMARK(BM_BareTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the decoding of the same replies, envelope and then payload, as the broker does it:
// the share of BM_BrokerRead that is neither transport nor memory.
void BM_DecodeReplies(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& line : replies()) {
      pluginhost::Message m;
      pluginhost::ContentReadResult r;
      if (pluginhost::DecodeMessage(std::string_view(line).substr(0, line.size() - 1), m) ||
          pluginhost::DecodeContentReadResult(m.Payload, r)) {
        state.SkipWithError("decoding failed");
        return;
      }
      benchmark::DoNotOptimize(r.Bytes.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}
BENCHMARK(BM_DecodeReplies)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read with the allocator keeping freed memory for reuse, as it does for smaller
// blocks: each read then refills pages it already has instead of faulting in fresh ones, which
// is what dominates BM_BrokerRead on machines where page faults are dear. Runs last, as the
// setting holds for the rest of the process.
void BM_BrokerReadReusingMemory(benchmark::State& state) {
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  BM_BrokerRead(state);
}
BENCHMARK(BM_BrokerReadReusingMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
