/*
 * Checks that DecodeContentReply, which decodes a content reply line in one pass and appends its
 * bytes to a sink the caller owns, agrees with decoding the envelope and then its payload in two
 * steps. The tests list reply lines with the outcome each must have, built by envelopeWith and
 * reply, and hand them to expectSameAsTwoStep. That helper first holds the two-step path to the
 * listed outcome, then holds the one-pass decoder to the two-step path, with and without other
 * bytes behind the line. The last test stands apart and shows how a caller takes back bytes it
 * does not want.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginhost/base64.h"
#include "pluginhost/json.h"

namespace pluginhost {
namespace {

// What the one-pass decoder of a content reply must agree with: the line through
// DecodeMessage and, when that gives a payload, the payload through DecodeContentReadResult.
enum class Outcome { EnvelopeFails, NoPayload, ResultFails, Decodes };

// The envelope is compared unless the outcome is EnvelopeFails, and the result only when it is
// Decodes; otherwise they may be left at their defaults or half filled.
struct TwoStep {
  Outcome outcome = Outcome::EnvelopeFails;
  Message envelope;
  ContentReadResult result;
};

// Both decoders return an error that tests true on failure, so the early return leaves the default
// EnvelopeFails. A payload that is absent or null leaves Payload empty, and the second decoder is
// then not called at all.
TwoStep twoStep(std::string_view line) {
  TwoStep t;
  if (DecodeMessage(line, t.envelope)) return t;
  if (t.envelope.Payload.empty()) {
    t.outcome = Outcome::NoPayload;
  } else if (DecodeContentReadResult(t.envelope.Payload, t.result)) {
    t.outcome = Outcome::ResultFails;
  } else {
    t.outcome = Outcome::Decodes;
  }
  return t;
}

// The flags are asked in the order of the two steps, so a broken envelope outranks whatever was
// found in its payload. A line with a good payload followed by a bad version is EnvelopeFails, not
// Decodes.
Outcome outcomeOf(const ContentReply& r) {
  if (!r.EnvelopeDecoded) return Outcome::EnvelopeFails;
  if (!r.PayloadPresent) return Outcome::NoPayload;
  return r.ResultDecoded ? Outcome::Decodes : Outcome::ResultFails;
}

// The members go in as raw text behind the fixed ones, so they must be empty or begin with a
// comma. As they come last, a "version" or "id" among them repeats a key the envelope already has.
std::string envelopeWith(std::string_view members) {
  return R"({"protocol":"quarn-plugin","version":1,"id":"act-1-content-3","type":"response",)"
         R"("capability":"action_handler.lumascope","method":"content.read")" +
         std::string(members) + "}";
}

// A reply line whose payload is the given JSON text.
std::string reply(std::string_view payload) {
  // The payload is neither quoted nor checked, which lets the cases below pass in text that is not
  // valid JSON.
  return envelopeWith(R"(,"payload":)" + std::string(payload));
}

struct Case {
  const char* name;
  std::string line;
  Outcome want;
  Bytes bytes;  // the bytes when the result decodes
};

// Decodes each line both ways into a sink that already holds bytes, and compares everything:
// the verdicts, every envelope and result field, the appended bytes, and that a sink is left
// at its size whenever the result does not decode.
void expectSameAsTwoStep(const std::vector<Case>& cases) {
  // Starting from a sink that is not empty tells appending from overwriting, and shows whether a
  // failed decode took back only its own bytes.
  const Bytes prefix{0xDE, 0xAD};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoStep want = twoStep(c.line);
    // The listed outcome is checked against the two-step path first: without this, two decoders
    // that are wrong in the same way would pass.
    ASSERT_EQ(want.outcome, c.want) << "the two-step path itself: " << c.line;
    Bytes sink = prefix;
    const ContentReply got = DecodeContentReply(c.line, sink);
    ASSERT_EQ(outcomeOf(got), want.outcome) << c.line;
    // A line from the reader is parsed where it stands, with whatever follows it in the
    // reader's buffer behind it (the next line, stale bytes): none of that may count.
    // Built by appending: GCC 12 at -O3 warns falsely on a literal + a temporary string.
    std::string nextLine = "\n";
    // The next line is a complete valid reply, so a decoder that read past the end would find a
    // payload and three bytes there.
    nextLine += reply(R"({"bytes":"AQID","eof":true})");
    nextLine.append(kReadablePadding, ' ');
    // Each filler could change the verdict if it were read as part of the line: a brace would
    // complete the truncated case, which lacks only its last one, and a quote or a backslash would
    // end or alter an open string.
    for (const std::string& behind :
         {std::string(kReadablePadding, '}'), std::string(kReadablePadding, '"'),
          std::string(kReadablePadding, '\\'), std::string(kReadablePadding, '\0'), nextLine}) {
      const std::string buffer = c.line + behind;
      Bytes padded = prefix;
      // The view stops at the end of the line while the buffer goes on for at least
      // kReadablePadding bytes, which is what Padding::Readable needs. The buffer is a named
      // string because the view points into it.
      const ContentReply again = DecodeContentReply(
          std::string_view(buffer).substr(0, c.line.size()), padded, Padding::Readable);
      ASSERT_EQ(outcomeOf(again), want.outcome) << c.line << " followed by " << behind;
      EXPECT_EQ(again.Envelope.ID, got.Envelope.ID);
      EXPECT_EQ(again.ByteCount, got.ByteCount);
      EXPECT_EQ(padded.size(), prefix.size() + got.ByteCount);
    }
    // After a failed envelope its fields are not held to the two-step path, since the two may have
    // stopped at different members.
    if (want.outcome != Outcome::EnvelopeFails) {
      EXPECT_EQ(got.Envelope.Protocol, want.envelope.Protocol);
      EXPECT_EQ(got.Envelope.Version, want.envelope.Version);
      EXPECT_EQ(got.Envelope.ID, want.envelope.ID);
      EXPECT_EQ(got.Envelope.Type, want.envelope.Type);
      EXPECT_EQ(got.Envelope.Capability, want.envelope.Capability);
      EXPECT_EQ(got.Envelope.Method, want.envelope.Method);
    }
    // Bytes may already have been appended when a later member fails, so the sink must be back at
    // its prefix and the count at 0.
    if (want.outcome != Outcome::Decodes) {
      EXPECT_EQ(sink, prefix);
      EXPECT_EQ(got.ByteCount, 0u);
      continue;
    }
    EXPECT_EQ(got.Result.Token, want.result.Token);
    EXPECT_EQ(got.Result.Eof, want.result.Eof);
    EXPECT_EQ(got.Result.LimitReached, want.result.LimitReached);
    EXPECT_EQ(got.Result.EntryIndex, want.result.EntryIndex);
    // The one-pass decoder delivers the bytes in the sink alone; only the two-step path fills
    // Result.Bytes.
    EXPECT_TRUE(got.Result.Bytes.empty());
    EXPECT_EQ(want.result.Bytes, c.bytes);
    // The sizes are asserted, not merely expected, because the ranges below start 2 bytes into the
    // sink, the length of the prefix.
    ASSERT_EQ(got.ByteCount, want.result.Bytes.size());
    ASSERT_EQ(sink.size(), prefix.size() + got.ByteCount);
    EXPECT_EQ(Bytes(sink.begin(), sink.begin() + 2), prefix);
    EXPECT_EQ(Bytes(sink.begin() + 2, sink.end()), want.result.Bytes);
  }
}

// In base64 this is AQID: the 24 bits of 1, 2, 3 split into the values 0, 16, 8 and 3.
const Bytes k123{1, 2, 3};

TEST(DecodeContentReply, ValidReplies) {
  // 65536 is one more than a multiple of 3, so the base64 text has 87384 characters and ends in
  // two padding signs.
  Bytes chunk(65536);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const std::string full = reply(
      Encode(ContentReadResult{.Token = std::string(64, 'e'), .Bytes = chunk, .EntryIndex = 7}));
  // The nested "bytes" members hold "!!", which is not base64. Taking one of them for the
  // payload's own would fail the reply, so Decodes shows that they were skipped.
  expectSameAsTwoStep({
      {"three bytes ending the entry",
       reply(R"({"token":"t","bytes":"AQID","eof":true,"entry_index":0})"), Outcome::Decodes, k123},
      {"a full chunk", full, Outcome::Decodes, chunk},
      {"no bytes", reply(R"({"token":"t","eof":true,"entry_index":0})"), Outcome::Decodes, {}},
      {"limit reached", reply(R"({"token":"t","limit_reached":true})"), Outcome::Decodes, {}},
      {"empty payload object", reply("{}"), Outcome::Decodes, {}},
      {"payload first, blanks everywhere",
       " {\t\"payload\" : { \"bytes\" : \"AQID\" , \"eof\" : false } ,\"id\":\"x\" } \r\n",
       Outcome::Decodes, k123},
      {"unknown members of every shape skipped",
       reply(R"({"x":{"bytes":"!!"},"bytes":"AQID","y":[1.5,"z",null],"big":1e400,)"
             R"("huge":123456789012345678901234567890})"),
       Outcome::Decodes, k123},
      {"nested payload key is not the payload",
       envelopeWith(R"(,"x":{"payload":{"bytes":"!!"}},"payload":{"bytes":"AQID"})"),
       Outcome::Decodes, k123},
  });
}

TEST(DecodeContentReply, PayloadAbsentOrNull) {
  // In the case of a later null, the bytes of the first payload are valid and may already be in
  // the sink; they must be gone again, as NoPayload requires an unchanged sink.
  expectSameAsTwoStep({
      {"no payload", envelopeWith(""), Outcome::NoPayload, {}},
      {"null payload", reply("null"), Outcome::NoPayload, {}},
      {"a later null drops the payload",
       envelopeWith(R"(,"payload":{"bytes":"AQID"},"payload":null)"),
       Outcome::NoPayload,
       {}},
      {"a later payload replaces a null one",
       envelopeWith(R"(,"payload":null,"PayLoad":{"bytes":"AQID"})"), Outcome::Decodes, k123},
      {"a null line", "null", Outcome::NoPayload, {}},
      {"an empty object", "{}", Outcome::NoPayload, {}},
  });
}

// The later payload replaces the earlier one as a whole value: nothing of the earlier one is
// kept, whether it was valid or not.
TEST(DecodeContentReply, RepeatedPayloadLastWins) {
  // BAUG stands for 4, 5, 6 and a lone "A" is no full group. In the first case the token and eof
  // of the earlier payload must fall back to their defaults, which the comparison of the result
  // fields checks.
  expectSameAsTwoStep({
      {"valid then valid",
       envelopeWith(R"(,"payload":{"bytes":"BAUG","token":"a","eof":true},)"
                    R"("payload":{"bytes":"AQID"})"),
       Outcome::Decodes, k123},
      {"invalid then valid", envelopeWith(R"(,"payload":{"bytes":"A"},"payload":{"bytes":"AQID"})"),
       Outcome::Decodes, k123},
      {"valid then invalid",
       envelopeWith(R"(,"payload":{"bytes":"AQID"},"payload":{"bytes":"A"})"),
       Outcome::ResultFails,
       {}},
      {"valid then not an object",
       envelopeWith(R"(,"payload":{"bytes":"AQID"},"payload":7)"),
       Outcome::ResultFails,
       {}},
      {"folded spelling repeats the key",
       envelopeWith(R"(,"PAYLOAD":{"bytes":"BAUG"},"payload":{"bytes":"AQID"})"), Outcome::Decodes,
       k123},
  });
}

TEST(DecodeContentReply, MembersOfThePayload) {
  // Null acts differently by member: it empties "bytes" but leaves the token, the flags and the
  // index as they were. BAUGBwg= gives five bytes against the three of AQID, so any left over
  // would show in the size. The literal with the Kelvin sign is split because the "e" after it
  // would otherwise be read as another hex digit of the escape.
  expectSameAsTwoStep({
      {"case-folded keys",
       reply(R"({"TOKEN":"t","Bytes":"AQID","EoF":true,"ENTRY_INDEX":4,"Limit_Reached":false})"),
       Outcome::Decodes, k123},
      {"kelvin sign and long s fold onto k and s",
       reply("{\"to\xE2\x84\xAA"
             "en\":\"t\",\"byte\xC5\xBF\":\"AQID\"}"),
       Outcome::Decodes, k123},
      {"escaped key", reply(R"({"byt\u0065s":"AQID"})"), Outcome::Decodes, k123},
      {"hyphen is not underscore", reply(R"({"entry-index":4})"), Outcome::Decodes, {}},
      {"repeated bytes: the last wins", reply(R"({"bytes":"BAUGBwg=","bytes":"AQID"})"),
       Outcome::Decodes, k123},
      {"repeated bytes: a later null empties",
       reply(R"({"bytes":"AQID","bytes":null})"),
       Outcome::Decodes,
       {}},
      {"repeated bytes: a later empty text empties",
       reply(R"({"bytes":"AQID","bytes":""})"),
       Outcome::Decodes,
       {}},
      {"null keeps token and flags",
       reply(R"({"token":"t","token":null,"eof":true,"eof":null,"entry_index":2,)"
             R"("entry_index":null})"),
       Outcome::Decodes,
       {}},
      {"bytes as an array of numbers", reply(R"({"bytes":[1,2,3]})"), Outcome::Decodes, k123},
      {"array with null and the extremes",
       reply(R"({"bytes":[0,null,255]})"),
       Outcome::Decodes,
       {0, 0, 255}},
      {"array then text", reply(R"({"bytes":[9,9],"bytes":"AQID"})"), Outcome::Decodes, k123},
      {"escaped line breaks inside the base64 text", reply(R"({"bytes":"AQ\r\nI\nD"})"),
       Outcome::Decodes, k123},
      {"escaped slash", reply(R"({"bytes":"\/w=="})"), Outcome::Decodes, {0xFF}},
  });
}

TEST(DecodeContentReply, MalformedPayloads) {
  // These payloads are well-formed JSON of the wrong shape or value, so the envelope still
  // decodes. Bad bytes fail the result even when good ones follow under the same key, unlike a
  // repeated payload, where the earlier value is dropped whole. 9223372036854775808 is one above
  // the largest int64.
  expectSameAsTwoStep({
      {"not an object: number", reply("12"), Outcome::ResultFails, {}},
      {"not an object: string", reply(R"("AQID")"), Outcome::ResultFails, {}},
      {"not an object: array", reply("[]"), Outcome::ResultFails, {}},
      {"not an object: boolean", reply("true"), Outcome::ResultFails, {}},
      {"missing padding", reply(R"({"bytes":"AQI"})"), Outcome::ResultFails, {}},
      {"character outside the alphabet", reply(R"({"bytes":"AQ*D"})"), Outcome::ResultFails, {}},
      {"text after padding", reply(R"({"bytes":"AQ==AQID"})"), Outcome::ResultFails, {}},
      {"escaped tab in base64", reply(R"({"bytes":"AQ\tID"})"), Outcome::ResultFails, {}},
      {"bytes as number", reply(R"({"bytes":5})"), Outcome::ResultFails, {}},
      {"bytes as object", reply(R"({"bytes":{}})"), Outcome::ResultFails, {}},
      {"array element above 255", reply(R"({"bytes":[1,256]})"), Outcome::ResultFails, {}},
      {"array element below 0", reply(R"({"bytes":[-1]})"), Outcome::ResultFails, {}},
      {"array element with fraction", reply(R"({"bytes":[1.0]})"), Outcome::ResultFails, {}},
      {"array element as string", reply(R"({"bytes":["1"]})"), Outcome::ResultFails, {}},
      {"good bytes then a bad flag",
       reply(R"({"bytes":"AQID","eof":"true"})"),
       Outcome::ResultFails,
       {}},
      {"bad bytes then good bytes",
       reply(R"({"bytes":"!!!!","bytes":"AQID"})"),
       Outcome::ResultFails,
       {}},
      {"token as number", reply(R"({"token":1})"), Outcome::ResultFails, {}},
      {"entry index with fraction", reply(R"({"entry_index":1.0})"), Outcome::ResultFails, {}},
      {"entry index as string", reply(R"({"entry_index":"1"})"), Outcome::ResultFails, {}},
      {"entry index above int64",
       reply(R"({"entry_index":9223372036854775808})"),
       Outcome::ResultFails,
       {}},
      {"entry index out of double range",
       reply(R"({"entry_index":1e400})"),
       Outcome::ResultFails,
       {}},
      {"limit reached as number", reply(R"({"limit_reached":1})"), Outcome::ResultFails, {}},
  });
}

TEST(DecodeContentReply, MalformedEnvelopes) {
  const std::string good = reply(R"({"bytes":"AQID"})");
  // Broken syntax anywhere, even inside the payload, fails the envelope and not just the result.
  // The bad "version" and "id" repeat good ones from envelopeWith, so a valid earlier value does
  // not excuse them. A raw line break in a string is not JSON, whereas the escaped one in
  // MembersOfThePayload is accepted.
  expectSameAsTwoStep({
      {"empty line", "", Outcome::EnvelopeFails, {}},
      {"truncated", good.substr(0, good.size() - 1), Outcome::EnvelopeFails, {}},
      {"trailing comma", good + ",", Outcome::EnvelopeFails, {}},
      {"two objects", good + good, Outcome::EnvelopeFails, {}},
      {"array instead of object", "[" + good + "]", Outcome::EnvelopeFails, {}},
      {"string instead of object", R"("x")", Outcome::EnvelopeFails, {}},
      {"version as string",
       envelopeWith(R"(,"version":"1","payload":{"bytes":"AQID"})"),
       Outcome::EnvelopeFails,
       {}},
      {"version with fraction, after the payload",
       envelopeWith(R"(,"payload":{"bytes":"AQID"},"version":1.0)"),
       Outcome::EnvelopeFails,
       {}},
      {"id as number",
       envelopeWith(R"(,"id":3,"payload":{"bytes":"AQID"})"),
       Outcome::EnvelopeFails,
       {}},
      {"malformed skipped member",
       envelopeWith(R"(,"x":[1,],"payload":{"bytes":"AQID"})"),
       Outcome::EnvelopeFails,
       {}},
      {"malformed payload is malformed JSON",
       reply(R"({"bytes":"AQID",})"),
       Outcome::EnvelopeFails,
       {}},
      {"control character in base64 text",
       reply("{\"bytes\":\"AQ\nID\"}"),
       Outcome::EnvelopeFails,
       {}},
  });
}

// Bytes that are not UTF-8, unpaired surrogate escapes and numbers beyond int64 are read as
// the host reads them, also when only another part of the line carries them (the line is
// then read in a rewritten form, while the two-step path rewrites only the part that needs
// it).
TEST(DecodeContentReply, InvalidUnicodeAndHugeNumbersAnywhere) {
  // The literal is split after \xFF because the "b" that follows is itself a hex digit and would
  // be taken into the escape.
  const std::string badID =
      ",\"id\":\"a\xFF"
      "b\"";
  // Rewriting the line must not make a bad number good: 18446744073709551615 fits uint64 but not
  // int64 and still fails as an entry index, as does 1.5 as a byte. A key with an invalid byte or
  // an unpaired surrogate in it is another key, so the bad base64 under it is skipped.
  expectSameAsTwoStep({
      {"invalid byte in token", reply("{\"token\":\"t\xC3\",\"bytes\":\"AQID\"}"), Outcome::Decodes,
       k123},
      {"invalid byte in an envelope string", envelopeWith(badID + R"(,"payload":{"bytes":"AQID"})"),
       Outcome::Decodes, k123},
      {"invalid byte in envelope, unpaired surrogates in token",
       envelopeWith(badID + R"(,"payload":{"token":"\ud800x\udc00","bytes":"AQID"})"),
       Outcome::Decodes, k123},
      {"invalid byte in envelope, huge numbers skipped in payload",
       envelopeWith(badID + R"(,"payload":{"x":1e400,"y":18446744073709551615,"z":1.5,)"
                            R"("bytes":"AQID","entry_index":-0})"),
       Outcome::Decodes, k123},
      {"invalid byte in envelope, uint64 entry index",
       envelopeWith(badID + R"(,"payload":{"entry_index":18446744073709551615})"),
       Outcome::ResultFails,
       {}},
      {"invalid byte in envelope, fractional array element",
       envelopeWith(badID + R"(,"payload":{"bytes":[1.5]})"),
       Outcome::ResultFails,
       {}},
      {"invalid byte inside the base64 text",
       reply("{\"bytes\":\"AQ\xFFID\"}"),
       Outcome::ResultFails,
       {}},
      {"invalid byte in a payload key", reply("{\"bytes\xFF\":\"!\",\"bytes\":\"AQID\"}"),
       Outcome::Decodes, k123},
      {"unpaired surrogate in the payload key",
       envelopeWith(R"(,"payl\ud800oad":{"bytes":"!"},"payload":{"bytes":"AQID"})"),
       Outcome::Decodes, k123},
  });
}

// The bytes go in tentatively; a caller that rejects the reply cuts them off by ByteCount.
TEST(DecodeContentReply, RejectedBytesAreCutOffByTheirCount) {
  Bytes sink{7};
  ContentReply r = DecodeContentReply(reply(R"({"token":"other","bytes":"AQID"})"), sink);
  // The decoder does not judge the token, so a reply with one the caller did not expect still
  // decodes and its bytes are in the sink.
  ASSERT_TRUE(r.ResultDecoded);
  EXPECT_EQ(r.Result.Token, "other");
  // ByteCount covers this reply alone: the sink went from 1 byte to 4, and cutting off 3 leaves
  // the byte that was there before.
  sink.resize(sink.size() - r.ByteCount);
  EXPECT_EQ(sink, Bytes{7});
}

}  // namespace
}  // namespace pluginhost
