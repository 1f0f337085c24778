// Reading one 20 MiB entry through the content broker over real pipes, against the bare
// transport: the same request/reply lock-step where the plug-in side only reads each reply
// line into a buffer. A host thread in the same process answers every request with a reply
// line prepared in advance.

#include <sys/resource.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/cancel.h"
#include "bench_support.h"
#include "pluginhost/envelope.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"

namespace {

using benchsupport::Bytes;

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kEntryBytes = std::size_t{20} << 20;

const Bytes& entry() {
  static const Bytes bytes = [] {
    Bytes b(kEntryBytes);
    for (std::size_t k = 0; k < kEntryBytes; ++k)
      b[k] = static_cast<std::uint8_t>((k / kChunk) * 31 + k);
    return b;
  }();
  return bytes;
}

// The reply lines of one read of the entry, line feeds included, in request order.
const std::vector<std::string>& replies() {
  static const std::vector<std::string> lines = benchsupport::replyLines(entry(), kChunk);
  return lines;
}

// The request lines the broker writes for one read, line feeds included.
const std::vector<std::string>& requests() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < replies().size(); ++i) {
      pluginhost::ContentReadRequest r;
      r.ParentRequestID = "act-1";
      r.Token = testsupport::kToken;
      r.MaxBytes = kChunk;
      r.EntryIndex = 0;
      out.push_back(
          pluginhost::Encode(pluginhost::Envelope(
              "act-1-content-" + std::to_string(i + 1), pluginhost::kTypeRequest,
              pluginhost::kCapability, pluginhost::kMethodContentRead, pluginhost::Encode(r))) +
          "\n");
    }
    return out;
  }();
  return lines;
}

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
  benchsupport::wire w(replies());
  pluginhost::LineReader scanner(w.pluginInput());
  pluginhost::MessageWriter encoder(w.pluginOutput());
  const pluginhost::Message parent = testsupport::OpenEnvelope("act-1");
  const pluginhost::ContentHandle h = testsupport::Handle(1, kChunk);
  const long faults = minorFaults();
  for (auto _ : state) {
    protocol::contentBroker broker(scanner, encoder, parent, h);
    base::Result<base::SharedBytes> got = broker.read(base::CancelContext(), 0);
    if (!got.ok() || got.value()->size() != kEntryBytes) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(got.value()->data());
  }
  countFaults(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntryBytes));
}
BENCHMARK(BM_BrokerRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareTransport(benchmark::State& state) {
  requests();
  benchsupport::wire w(replies());
  host::Lines in(w.pluginInput());
  const long faults = minorFaults();
  for (auto _ : state) {
    std::string_view line;
    for (const std::string& request : requests()) {
      host::WriteAll(w.pluginOutput(), request);
      if (!in.Next(line)) {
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

}  // namespace

BENCHMARK_MAIN();
