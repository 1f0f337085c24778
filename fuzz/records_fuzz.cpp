// Host input of any shape: a line through the envelope decoder and every payload decoder,
// with what decodes encoded again and checked to come back the same; the line through the
// one-pass content reply decoder, checked against the two steps; and the bytes as a whole
// input stream through the line reader.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pluginhost/json.h"
#include "pluginhost/stream.h"

namespace {

using namespace pluginhost;

void check(bool ok) {
  if (!ok) std::abort();
}

// The payload comes back compacted (blanks between its tokens dropped), so it is compared
// through the encoding, which must then be stable.
bool sameEnvelope(const Message& a, const Message& b) {
  return a.Protocol == b.Protocol && a.Version == b.Version && a.ID == b.ID && a.Type == b.Type &&
         a.Capability == b.Capability && a.Method == b.Method &&
         a.Payload.empty() == b.Payload.empty() && b.Payload.size() <= a.Payload.size();
}

// What decodes must encode to text that decodes to a record with the same encoding.
template <class R>
void roundTrip(std::string_view text, base::Error (*decode)(std::string_view, R&)) {
  R r;
  if (decode(text, r)) return;
  std::string once = Encode(r);
  R back;
  check(!decode(once, back));
  check(Encode(back) == once);
}

void payloads(std::string_view text) {
  roundTrip<ActionRequest>(text, DecodeActionRequest);
  roundTrip<ViewerReference>(text, DecodeViewerReference);
  roundTrip<ContentHandle>(text, DecodeContentHandle);
  roundTrip<ContentReadRequest>(text, DecodeContentReadRequest);
  roundTrip<ContentReadResult>(text, DecodeContentReadResult);
  roundTrip<ActionResult>(text, DecodeActionResult);
}

// The one-pass decoder of content replies must give exactly what the two steps give, and
// append the bytes behind what the sink holds, or leave the sink at its size.
void contentReply(std::string_view text) {
  Message m;
  const bool envelopeOk = !DecodeMessage(text, m);
  ContentReadResult r;
  const bool resultOk = envelopeOk && !m.Payload.empty() && !DecodeContentReadResult(m.Payload, r);

  const Bytes prefix{0x5A, 0xA5, 0x00};
  Bytes sink = prefix;
  const ContentReply got = DecodeContentReply(text, sink);
  check(got.EnvelopeDecoded == envelopeOk);
  if (envelopeOk) {
    check(got.Envelope.Protocol == m.Protocol && got.Envelope.Version == m.Version &&
          got.Envelope.ID == m.ID && got.Envelope.Type == m.Type &&
          got.Envelope.Capability == m.Capability && got.Envelope.Method == m.Method &&
          got.Envelope.Payload.empty());
    check(got.PayloadPresent == !m.Payload.empty());
  }
  check(got.ResultDecoded == resultOk);
  if (!resultOk) {
    check(sink == prefix && got.ByteCount == 0);
    return;
  }
  check(got.Result.Token == r.Token && got.Result.Eof == r.Eof &&
        got.Result.LimitReached == r.LimitReached && got.Result.EntryIndex == r.EntryIndex &&
        got.Result.Bytes.empty());
  check(got.ByteCount == r.Bytes.size() && sink.size() == prefix.size() + r.Bytes.size());
  check(std::equal(prefix.begin(), prefix.end(), sink.begin()));
  check(std::equal(r.Bytes.begin(), r.Bytes.end(), sink.begin() + prefix.size()));
}

void lines(std::string_view input, std::size_t repeat) {
  static const int fd = ::memfd_create("records_fuzz", 0);
  if (fd < 0) return;
  check(::ftruncate(fd, 0) == 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < repeat; ++i) {
    check(::pwrite(fd, input.data(), input.size(), static_cast<off_t>(total)) ==
          static_cast<ssize_t>(input.size()));
    total += input.size();
  }
  check(::lseek(fd, 0, SEEK_SET) == 0);
  LineReader reader(fd);
  std::size_t delivered = 0;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) {
      check(line.error() == kEndOfInput || line.error() == kLineTooLong);
      check(reader.ReadLine().error() == line.error());
      break;
    }
    check(line.value().find('\n') == std::string_view::npos);
    check(line.value().size() < kMaxLineBuffer);
    delivered += line.value().size() + 1;
  }
  check(delivered <= total + 1);
  check(reader.BufferSize() <= kMaxLineBuffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Message m;
  if (!DecodeMessage(text, m)) {
    std::string once = Encode(m);
    Message back;
    check(!DecodeMessage(once, back));
    check(sameEnvelope(m, back));
    check(Encode(back) == once);
    if (!m.Payload.empty()) payloads(m.Payload);
  }
  payloads(text);
  contentReply(text);

  // The first byte repeats the input up to 16 times, so the stream also holds lines longer
  // than the fuzzer's inputs and the line buffer grows.
  lines(text, size > 0 ? 1 + data[0] % 16 : 1);
  return 0;
}
