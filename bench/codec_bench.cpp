// Cost of the protocol codec on its hottest line, a content reply carrying a full 64 KiB
// chunk (about 87 KB of JSON): the bare simdjson parse of the line against the two-step
// decoding (a Message, then its ContentReadResult with the bytes base64-decoded) and against
// the one-pass decoding into a gather buffer. The machine is shared, so run with
// --benchmark_repetitions=10 and compare the "min" rows. The encoding of a content request and
// of a full content reply is measured too.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pluginhost/base64.h"
#include "pluginhost/envelope.h"
#include "pluginhost/json.h"

namespace {

using namespace pluginhost;

double minOf(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

const std::string& contentReplyLine() {
  static const std::string line = [] {
    ContentReadResult r;
    r.Token = std::string(64, 'e');
    r.Bytes.resize(65536);
    std::uint32_t x = 12345;
    for (auto& b : r.Bytes) {
      x = x * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    r.EntryIndex = 3;
    return Encode(
        Envelope("act-1-content-17", kTypeResponse, kCapability, kMethodContentRead, Encode(r)));
  }();
  return line;
}

void BM_SimdjsonParseContentReply(benchmark::State& state) {
  const std::string& line = contentReplyLine();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    auto err = parser.parse(line.data(), line.size()).get(root);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SimdjsonParseContentReply)->ComputeStatistics("min", minOf);

void BM_DecodeContentReply(benchmark::State& state) {
  const std::string& line = contentReplyLine();
  for (auto _ : state) {
    Message m;
    ContentReadResult r;
    if (DecodeMessage(line, m) || DecodeContentReadResult(m.Payload, r) || r.Bytes.size() != 65536)
      state.SkipWithError("content reply did not decode");
    benchmark::DoNotOptimize(r.Bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeContentReply)->ComputeStatistics("min", minOf);

// The same reply decoded in one pass, its bytes appended to a gather buffer with room kept
// from the previous chunk, as the broker keeps it. The goal is at most 1.6 times the bare
// parse.
void BM_DecodeContentReplyOnePass(benchmark::State& state) {
  const std::string& line = contentReplyLine();
  Bytes sink;
  sink.reserve(65536);
  for (auto _ : state) {
    sink.clear();
    ContentReply reply = DecodeContentReply(line, sink);
    if (!reply.ResultDecoded || reply.ByteCount != 65536)
      state.SkipWithError("content reply did not decode");
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeContentReplyOnePass)->ComputeStatistics("min", minOf);

void BM_EncodeContentRead(benchmark::State& state) {
  const ContentReadRequest req{"act-1", std::string(64, 'e'), 65536, 3};
  for (auto _ : state) {
    std::string line = Encode(
        Envelope("act-1-content-17", kTypeRequest, kCapability, kMethodContentRead, Encode(req)));
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_EncodeContentRead)->ComputeStatistics("min", minOf);

// The host's side of the hottest line: a full chunk encoded into a reply, as the demo host and
// the fake host write it.
void BM_EncodeContentReply(benchmark::State& state) {
  ContentReadResult r;
  r.Token = std::string(64, 'e');
  r.Bytes.assign(65536, 0x5A);
  r.EntryIndex = 3;
  for (auto _ : state) {
    Message m{kProtocol,   kVersion,           "act-1-content-17", kTypeResponse,
              kCapability, kMethodContentRead, Encode(r)};
    std::string line = Encode(m);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_EncodeContentReply)->ComputeStatistics("min", minOf);

void BM_Base64DecodeChunk(benchmark::State& state) {
  Bytes in(65536, 0x5A), out;
  std::string text;
  AppendBase64(text, in);
  for (auto _ : state) {
    base::Error err = DecodeBase64(text, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeChunk)->ComputeStatistics("min", minOf);

}  // namespace

BENCHMARK_MAIN();
