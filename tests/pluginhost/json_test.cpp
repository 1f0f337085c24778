/*
 * Pins the JSON wire format of the plugin protocol: which text the decoders accept, what they make
 * of it, and the exact bytes the encoder writes. Data takes two stages: a line is decoded into a
 * Message whose Payload stays raw JSON text, and a record decoder such as DecodeContentReadResult
 * then reads that text. Going out, Encode turns a record into payload text and Encode or
 * MessageWriter wraps it into the line. Most decoding rules are tables of named cases, with
 * whole-message cases run through runMessageCases. Tests share constants and helpers but no
 * mutable state, so they can run in any order.
 */
#include "pluginhost/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "pluginhost/envelope.h"
#include "pluginhost/stream.h"

// Records are built with designated initializers naming only the members that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pluginhost {
namespace {

// Spliced into the expected lines with +, so the tests compare a full 64-character token without
// spelling it out.
const std::string kToken(64, 'a');
// Several expected lines below spell this id out inside raw strings, so a new value here has to be
// carried over there too.
constexpr const char* kActionID = "act-7";

// The line that a MessageWriter hands to a pipe for m.
std::string writtenLine(const Message& m) {
  // fds[0] is the read end and fds[1] the write end. Writing finishes before reading starts, in
  // one thread, so the line has to fit into the pipe's buffer; a longer one would block in Write
  // with nobody draining it.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  MessageWriter w(fds[1]);
  // An error converts to true, so EXPECT_FALSE means success here and throughout these tests. The
  // write end is closed right after, before the read loop starts.
  EXPECT_FALSE(w.Write(m));
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // read returns 0 only once no write end is open, which is why fds[1] is closed first; otherwise
  // this loop would wait forever. Appending n bytes per turn copes with short reads, and a read
  // error (-1) ends the loop too.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// A response to kActionID without a payload; the callers set Payload themselves before writing it.
Message actionEnvelope() {
  return Envelope(kActionID, kTypeResponse, kCapability, kMethodExecute);
}

// Capability, method and payload are left out while they are empty. Protocol and version come from
// Envelope, and the writer ends the line with a single line feed.
TEST(WorkedExamples, HandshakeEcho) {
  Message m = Envelope(kHandshakeID, kTypeHandshake);
  EXPECT_EQ(writtenLine(m),
            R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake"})"
            "\n");
  // Once set, both members appear after "type", in this fixed order, which the byte-for-byte
  // comparison depends on.
  m.Capability = "cap";
  m.Method = "meth";
  EXPECT_EQ(writtenLine(m),
            R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake",)"
            R"("capability":"cap","method":"meth"})"
            "\n");
}

// Success is shown by empty strings, not by a missing member: the "error" object is written even
// when nothing failed, whereas the unset host action is left out.
TEST(WorkedExamples, SuccessfulAnswer) {
  Message m = actionEnvelope();
  // Payload holds JSON text, so the encoded record lands in the line as a nested object and not as
  // a quoted string.
  m.Payload = Encode(ActionResult{.RequestID = kActionID});
  EXPECT_EQ(writtenLine(m),
            R"({"protocol":"quarn-plugin","version":1,"id":"act-7","type":"response",)"
            R"("capability":"action_handler.lumascope","method":"action.execute",)"
            R"("payload":{"request_id":"act-7","error":{"code":"","summary":""}}})"
            "\n");
}

TEST(WorkedExamples, FailedAnswer) {
  Message m = actionEnvelope();
  ActionResult r{.RequestID = kActionID};
  // Detail stays empty in this assignment, and an empty detail is not written, so the expected
  // error object ends after the summary.
  r.Error = {.Code = kCodeViewerUnavailable, .Summary = "invalid viewer token"};
  m.Payload = Encode(r);
  EXPECT_EQ(writtenLine(m),
            R"({"protocol":"quarn-plugin","version":1,"id":"act-7","type":"response",)"
            R"("capability":"action_handler.lumascope","method":"action.execute",)"
            R"("payload":{"request_id":"act-7","error":{"code":"viewer_unavailable",)"
            R"("summary":"invalid viewer token"}}})"
            "\n");
}

// An entry index of 0 must still be written. The member distinguishes unset from zero, so dropping
// it as a zero value would lose which entry is asked for.
TEST(WorkedExamples, SecondContentReadOfEntryZero) {
  Message m = Envelope(
      "act-7-content-2", kTypeRequest, kCapability, kMethodContentRead,
      Encode(ContentReadRequest{
          .ParentRequestID = kActionID, .Token = kToken, .MaxBytes = 65536, .EntryIndex = 0}));
  EXPECT_EQ(writtenLine(m),
            R"({"protocol":"quarn-plugin","version":1,"id":"act-7-content-2","type":"request",)"
            R"("capability":"action_handler.lumascope","method":"content.read",)"
            R"("payload":{"parent_request_id":"act-7","token":")" +
                kToken + R"(","max_bytes":65536,"entry_index":0}})" + "\n");
}

// Runs both decoding stages on one line, then encodes both results back. The line is already in
// the encoder's own form (member order, no blanks), which is what makes the final comparisons
// exact.
TEST(WorkedExamples, AcceptedContentReplyEndingTheEntry) {
  const std::string line =
      R"({"protocol":"quarn-plugin","version":1,"id":"act-7-content-2","type":"response",)"
      R"("capability":"action_handler.lumascope","method":"content.read",)"
      R"("payload":{"token":")" +
      kToken + R"(","bytes":"AQID","eof":true,"entry_index":0}})";
  Message m;
  // ASSERT ends the test here on failure, since every check below reads what this call filled in.
  ASSERT_FALSE(DecodeMessage(line, m));
  EXPECT_EQ(m.Protocol, kProtocol);
  EXPECT_EQ(m.Version, kVersion);
  EXPECT_EQ(m.ID, "act-7-content-2");
  EXPECT_EQ(m.Type, kTypeResponse);
  EXPECT_EQ(m.Capability, kCapability);
  EXPECT_EQ(m.Method, kMethodContentRead);
  ContentReadResult r;
  ASSERT_FALSE(DecodeContentReadResult(m.Payload, r));
  EXPECT_EQ(r.Token, kToken);
  // "AQID" stands for the sextets 0, 16, 8, 3, that is 00000001 00000010 00000011, hence the bytes
  // 1, 2, 3.
  EXPECT_EQ(r.Bytes, (Bytes{1, 2, 3}));
  EXPECT_TRUE(r.Eof);
  // The reply has no "limit_reached", so the member keeps its zero value; a false one is not
  // written back either, so the re-encoded payload still matches.
  EXPECT_FALSE(r.LimitReached);
  EXPECT_EQ(r.EntryIndex, 0);
  // The host's side of the same exchange: the reply encodes back to the very same line.
  EXPECT_EQ(Encode(m), line);
  EXPECT_EQ(m.Payload, Encode(r));
}

// ---------------------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  // Printed with a failed expectation, since cases in a table share the same source line.
  const char* name;
  std::string text;
  std::function<void(const Message&)> check;  // empty: decoding must fail
};

// Decodes each text into a fresh Message, so no case sees values left by another. Expectations are
// used instead of assertions so that one failing case does not hide the rest of the table.
void runMessageCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    Message m;
    base::Error err = DecodeMessage(c.text, m);
    if (!c.check) {
      // A rejected line must give exactly kDecodeFailed, not just some error.
      EXPECT_EQ(err, kDecodeFailed) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << c.text;
    // After a failed decode the message says nothing useful, so the check is skipped and only the
    // error is reported.
    if (!err) c.check(m);
  }
}

TEST(DecodeMessage, KeysMatchExactlyOrUnderCaseFolding) {
  // Cases that need a decoy give it the value "q", so a wrongly matched or wrongly ordered key
  // shows up as a different Protocol.
  auto protocolIsSet = [](const Message& m) { EXPECT_EQ(m.Protocol, "p"); };
  runMessageCases({
      {"lower", R"({"protocol":"p"})", protocolIsSet},
      {"capitals", R"({"PROTOCOL":"p"})", protocolIsSet},
      {"capital first letter", R"({"Protocol":"p"})", protocolIsSet},
      {"mixed", R"({"pRoToCoL":"p"})", protocolIsSet},
      {"escaped key", R"({"pr\u006ftocol":"p"})", protocolIsSet},
      {"unknown keys skipped whatever their value",
       R"({"x":{"a":[1,{"b":null}],"c":"d"},"protocol":"p","y":[true,false,null],)"
       R"("z":-12.5e-3,"big":123456789012345678901234567890,"huge":1e400})",
       protocolIsSet},
      {"prefix is another key", R"({"protocolx":"q","protoco":"q","protocol":"p"})", protocolIsSet},
      {"hyphen is not underscore", R"({"Protocol":"p","pro-tocol":"q"})", protocolIsSet},
      {"exact spelling and folded spelling: the later wins", R"({"protocol":"q","PROTOCOL":"p"})",
       protocolIsSet},
  });
}

TEST(DecodeMessage, OnlyOneWellFormedValuePerLine) {
  // JSON blanks may surround the value, including a trailing CR LF, but anything else after it
  // fails the line, even a second complete object. Unknown members are still checked for syntax,
  // so [1,] is an error although its value is not wanted. A bare null succeeds and leaves an empty
  // message.
  runMessageCases({
      {"empty line", "", nullptr},
      {"blanks only", "  \t", nullptr},
      {"two objects", R"({"id":"a"}{"id":"b"})", nullptr},
      {"two objects with blank", R"({"id":"a"} {"id":"b"})", nullptr},
      {"trailing comma", R"({"id":"a"},)", nullptr},
      {"text after the object", R"({"id":"a"} x)", nullptr},
      {"truncated", R"({"id":"a")", nullptr},
      {"malformed skipped value", R"({"id":"a","x":[1,]})", nullptr},
      {"single quotes", R"({'id':'a'})", nullptr},
      {"byte order mark", "\xEF\xBB\xBF{}", nullptr},
      {"array instead of object", R"([{"id":"a"}])", nullptr},
      {"string instead of object", R"("id")", nullptr},
      {"control character in string", "{\"id\":\"a\x01\"}", nullptr},
      {"blanks around", " \t{\"id\":\"a\"}\r\n ", [](const Message& m) { EXPECT_EQ(m.ID, "a"); }},
      {"null is no value at all", "null", [](const Message& m) { EXPECT_EQ(m.ID, ""); }},
  });
}

TEST(DecodeMessage, IntegersAreStrict) {
  // The returned lambda outlives this call, so it has to hold v by copy; the same goes for the id
  // and payload helpers further down.
  auto version = [](std::int64_t v) { return [v](const Message& m) { EXPECT_EQ(m.Version, v); }; };
  // The form of the number decides, not its value: 1.0 and 1e0 fail although both equal 1. The
  // range is exactly int64, so 9223372036854775807 passes and one more fails instead of wrapping
  // or rounding. A null leaves an integer as it was, so 5 followed by null stays 5.
  runMessageCases({
      {"plain", R"({"version":1})", version(1)},
      {"negative", R"({"version":-3})", version(-3)},
      {"minus zero", R"({"version":-0})", version(0)},
      {"largest", R"({"version":9223372036854775807})", version(INT64_MAX)},
      {"smallest", R"({"version":-9223372036854775808})", version(INT64_MIN)},
      {"fraction", R"({"version":1.0})", nullptr},
      {"exponent", R"({"version":1e0})", nullptr},
      {"string", R"({"version":"1"})", nullptr},
      {"boolean", R"({"version":true})", nullptr},
      {"above int64", R"({"version":9223372036854775808})", nullptr},
      {"above uint64", R"({"version":18446744073709551616})", nullptr},
      {"below int64", R"({"version":-9223372036854775809})", nullptr},
      {"out of double range", R"({"version":1e400})", nullptr},
      {"null keeps the value", R"({"version":5,"version":null})", version(5)},
  });
}

TEST(DecodeMessage, StringsAreStrictAndKeepTheirValueOnNull) {
  runMessageCases({
      {"escapes", R"({"id":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       [](const Message& m) { EXPECT_EQ(m.ID, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"); }},
      {"duplicate: last wins", R"({"id":"a","id":"b"})",
       [](const Message& m) { EXPECT_EQ(m.ID, "b"); }},
      {"null keeps the earlier value", R"({"id":"a","ID":null})",
       [](const Message& m) { EXPECT_EQ(m.ID, "a"); }},
      {"number", R"({"id":1})", nullptr},
      {"array", R"({"id":["a"]})", nullptr},
      {"object", R"({"id":{}})", nullptr},
  });
}

// Bytes that are not valid UTF-8 are read as U+FFFD, one per byte that belongs to no valid
// sequence, and so are escapes of unpaired surrogates.
TEST(DecodeMessage, InvalidUnicodeBecomesReplacementCharacter) {
  auto id = [](std::string want) { return [want](const Message& m) { EXPECT_EQ(m.ID, want); }; };
  const std::string fffd = "\xEF\xBF\xBD";
  runMessageCases({
      {"stray byte",
       "{\"id\":\"a\xFF"
       "b\"}",
       id("a" + fffd + "b")},
      {"truncated sequence", "{\"id\":\"\xE2\x82\"}", id(fffd + fffd)},
      {"encoded surrogate", "{\"id\":\"\xED\xA0\x80\"}", id(fffd + fffd + fffd)},
      {"overlong", "{\"id\":\"\xC0\xAF\"}", id(fffd + fffd)},
      {"valid around invalid", "{\"id\":\"\xC3\xA9\x80\xE2\x82\xAC\"}",
       id("\xC3\xA9" + fffd + "\xE2\x82\xAC")},
      {"lone high surrogate escape", R"({"id":"\ud800"})", id(fffd)},
      {"lone low surrogate escape", R"({"id":"x\udc00y"})", id("x" + fffd + "y")},
      {"high surrogate before a letter", R"({"id":"\ud800\u0041"})", id(fffd + "A")},
      {"two high surrogates", R"({"id":"\ud800\ud83d\ude00"})", id(fffd + "\xF0\x9F\x98\x80")},
      {"escaped backslash before u is no escape", R"({"id":"\\ud800"})", id("\\ud800")},
      {"invalid byte in a skipped member", "{\"x\":\"\xFF\",\"id\":\"a\"}", id("a")},
      {"invalid byte outside strings", "{\"id\":\"a\"}\xFF", nullptr},
      {"invalid byte as key", "{\xFF:1}", nullptr},
  });
}

TEST(DecodeMessage, PayloadKeepsItsRawText) {
  // The comparison is on text, so a change in blanks, escapes or number spelling inside the
  // payload counts as a failure.
  auto payload = [](std::string want) {
    return [want](const Message& m) { EXPECT_EQ(m.Payload, want); };
  };
  // The payload is the exact slice of the line from the first to the last character of the value.
  // Finding its end takes care: the } and ] in "}\"{]" are string contents, and in "a\\" the
  // second backslash is itself escaped, so the quote after it closes the string. A null clears an
  // earlier payload, unlike a null for a string or integer member, which keeps it.
  runMessageCases({
      {"object at the end", R"({"id":"a","payload":{"x":1}})", payload(R"({"x":1})")},
      {"blanks inside kept, around dropped", "{\"payload\" : \t{ \"x\" : [1, 2] }\r }",
       payload(R"({ "x" : [1, 2] })")},
      {"before other members", R"({"payload":{"s":"}\"{]","t":[{}]},"id":"a"})",
       payload(R"({"s":"}\"{]","t":[{}]})")},
      {"escaped backslash before quote", R"({"payload":"a\\","id":"b"})", payload(R"("a\\")")},
      {"number", R"({"payload":-1.5e3,"id":"a"})", payload("-1.5e3")},
      {"huge number", R"({"payload":1e999,"id":"a"})", payload("1e999")},
      {"string", R"({"id":"a","payload":"text"})", payload(R"("text")")},
      {"key spelled in capitals", R"({"PayLoad":[1,2]})", payload("[1,2]")},
      {"duplicate: last wins", R"({"payload":{"a":1},"id":"x","payload":{"b":2},"type":"t"})",
       payload(R"({"b":2})")},
      {"null is absent", R"({"payload":null})", payload("")},
      {"null after a value is absent", R"({"payload":{"a":1},"payload":null})", payload("")},
      {"absent", R"({"id":"a"})", payload("")},
      {"invalid UTF-8 kept as it was", "{\"payload\":\"\xFF\",\"id\":\"a\"}", payload("\"\xFF\"")},
      {"malformed payload fails the line", R"({"payload":{"a":}})", nullptr},
  });
}

TEST(DecodeMessage, DeepNestingInSkippedMemberIsAccepted) {
  // Both the skipped member and the payload are nested this deep, so walking over a value must
  // cope with 5000 open brackets on either path.
  const int depth = 5000;
  std::string line = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"id":"a","payload":)" + std::string(depth, '[') + std::string(depth, ']') +
                     "}";
  Message m;
  ASSERT_FALSE(DecodeMessage(line, m));
  EXPECT_EQ(m.ID, "a");
  // 5000 opening and 5000 closing brackets make 10000 characters of raw text.
  EXPECT_EQ(m.Payload.size(), 2u * depth);
}

// ---------------------------------------------------------------------------------------
// Payload records

TEST(DecodeActionRequest, FullRequest) {
  // Members stand in the encoder's order, without blanks and with no value it would leave out or
  // escape. Keep it that way when adding a member, because the test ends by comparing the
  // re-encoded record with this very text.
  const std::string text =
      R"({"viewer":{"url":"file:///x","token":"vt","names":["a.jpg","b.png"],)"
      R"("content":{"token":")" +
      kToken +
      R"(","schema_version":1,"max_chunk_bytes":65536,)"
      R"("max_total_bytes":1000,"max_read_requests":10,"entry_count":2,)"
      R"("max_session_total_bytes":2000,"max_session_read_requests":20}},)"
      R"("request_id":"r1","capability_id":"c","action_id":"plugin.lumascope.open",)"
      R"("workspace_id":"w","lister_id":"l","active_lister_id":"al",)"
      R"("target_lister_id":"tl"})";
  ActionRequest r;
  ASSERT_FALSE(DecodeActionRequest(text, r));
  ASSERT_TRUE(r.Viewer);
  EXPECT_EQ(r.Viewer->URL, "file:///x");
  EXPECT_EQ(r.Viewer->Token, "vt");
  EXPECT_EQ(r.Viewer->Names, (std::vector<std::string>{"a.jpg", "b.png"}));
  // Viewer and Content may both be absent, so each is asserted before it is dereferenced.
  ASSERT_TRUE(r.Viewer->Content);
  const ContentHandle& h = *r.Viewer->Content;
  EXPECT_EQ(h.Token, kToken);
  EXPECT_EQ(h.SchemaVersion, 1);
  EXPECT_EQ(h.MaxChunkBytes, 65536);
  EXPECT_EQ(h.MaxTotalBytes, 1000);
  EXPECT_EQ(h.MaxReadRequests, 10);
  EXPECT_EQ(h.EntryCount, 2);
  EXPECT_EQ(h.MaxSessionTotalBytes, 2000);
  EXPECT_EQ(h.MaxSessionReadRequests, 20);
  EXPECT_EQ(r.RequestID, "r1");
  EXPECT_EQ(r.CapabilityID, "c");
  EXPECT_EQ(r.ActionID, kActionOpen);
  EXPECT_EQ(r.WorkspaceID, "w");
  EXPECT_EQ(r.ListerID, "l");
  EXPECT_EQ(r.ActiveListerID, "al");
  EXPECT_EQ(r.TargetListerID, "tl");
  EXPECT_EQ(Encode(r), text);
}

// Only U+212A KELVIN SIGN and U+017F LONG S fold onto the ASCII letters of our keys.
TEST(DecodeActionRequest, UnicodeCaseFoldingOfKeys) {
  // In the bytes below, E2 84 AA is the Kelvin sign and C5 BF the long s. The key that folds to
  // "result" names no member of this record, so it is skipped together with its number.
  ActionRequest r;
  ASSERT_FALSE(
      DecodeActionRequest("{\"VIEWER\":{\"CONTENT\":{\"TO\xE2\x84\xAA"
                          "EN\":\"t\",\"\xC5\xBF"
                          "chema_ver\xC5\xBFion\":1}},"
                          "\"re\xC5\xBF"
                          "ult\":1,\"request_ID\":\"r\"}",
                          r));
  ASSERT_TRUE(r.Viewer && r.Viewer->Content);
  EXPECT_EQ(r.Viewer->Content->Token, "t");
  EXPECT_EQ(r.Viewer->Content->SchemaVersion, 1);
  EXPECT_EQ(r.RequestID, "r");

  // Look-alikes that do not fold: dotless i, Latin capital I with dot, fullwidth letters.
  ASSERT_FALSE(
      DecodeActionRequest("{\"request_\xC4\xB1"
                          "d\":\"x\",\"request_\xC4\xB0"
                          "d\":\"y\",\"\xEF\xBD\x92"
                          "equest_id\":\"z\"}",
                          r));
  // None of the three values got in, and the "r" decoded above is gone as well, because a
  // successful decode replaces the whole record.
  EXPECT_EQ(r.RequestID, "");
}

// A repeated object is merged member by member instead of replacing the first, and this holds for
// nested objects too.
TEST(DecodeActionRequest, RepeatedRecordIsAppliedOverTheEarlierOne) {
  ActionRequest r;
  ASSERT_FALSE(DecodeActionRequest(
      R"({"viewer":{"names":["a"],"content":{"token":"t","max_chunk_bytes":5}},)"
      R"("viewer":{"url":"u","content":{"max_chunk_bytes":7}}})",
      r));
  // From the first viewer come the names and the token, from the second the URL; the chunk size is
  // in both, so 7 replaces 5.
  ASSERT_TRUE(r.Viewer);
  EXPECT_EQ(r.Viewer->URL, "u");
  EXPECT_EQ(r.Viewer->Names, std::vector<std::string>{"a"});
  ASSERT_TRUE(r.Viewer->Content);
  EXPECT_EQ(r.Viewer->Content->Token, "t");
  EXPECT_EQ(r.Viewer->Content->MaxChunkBytes, 7);

  // The null in between discards what was gathered so far. The last viewer therefore starts empty,
  // and its URL is "" and not "u".
  ASSERT_FALSE(DecodeActionRequest(R"({"viewer":{"url":"u"},"viewer":null,"viewer":{}})", r));
  ASSERT_TRUE(r.Viewer);
  EXPECT_EQ(r.Viewer->URL, "");
}

TEST(DecodeActionRequest, NullEmptiesOptionalsAndSequences) {
  ActionRequest r;
  ASSERT_FALSE(DecodeActionRequest(
      R"({"viewer":{"names":["a",null,"b"],"content":{"token":"t"}},"request_id":"x"})", r));
  // A null inside the list becomes an empty string and keeps its place, so later names do not
  // shift to other positions.
  EXPECT_EQ(r.Viewer->Names, (std::vector<std::string>{"a", "", "b"}));

  // For a list or an optional object, null undoes the value given earlier in the same text.
  ASSERT_FALSE(DecodeActionRequest(
      R"({"viewer":{"names":["a"],"names":null,"content":{"token":"t"},"content":null}})", r));
  ASSERT_TRUE(r.Viewer);
  EXPECT_TRUE(r.Viewer->Names.empty());
  EXPECT_FALSE(r.Viewer->Content);

  ASSERT_FALSE(DecodeActionRequest(R"({"viewer":null,"request_id":null})", r));
  EXPECT_FALSE(r.Viewer);
  EXPECT_EQ(r.RequestID, "");
}

TEST(DecodeActionRequest, WrongTypesFail) {
  // A wrong type fails at any depth, down to a single list element, with no conversion between
  // numbers and strings. The last two texts break rules for the whole input: the top level must be
  // an object, and nothing may follow it.
  const char* cases[] = {
      R"({"viewer":[]})",
      R"({"viewer":"v"})",
      R"({"viewer":{"names":"a"}})",
      R"({"viewer":{"names":[1]}})",
      R"({"viewer":{"names":[["a"]]}})",
      R"({"viewer":{"content":[]}})",
      R"({"viewer":{"content":{"schema_version":"1"}}})",
      R"({"viewer":{"content":{"max_chunk_bytes":65536.0}}})",
      R"({"request_id":false})",
      R"([])",
      R"({"request_id":"a"} {})",
  };
  for (const char* text : cases) {
    ActionRequest r;
    EXPECT_EQ(DecodeActionRequest(text, r), kDecodeFailed) << text;
  }
}

// The member is accepted in two forms, as a base64 string or as an array of numbers, and both must
// give the same kind of result.
TEST(DecodeContentReadResult, Bytes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Ignored when ok is false.
    Bytes bytes;
  };
  // Inside raw strings \n and \r\n are JSON escapes, so the decoder sees real line breaks in the
  // base64 text and skips them; a blank is not skipped and fails. Padding is required: "AQIDBA=="
  // gives 1, 2, 3, 4, while one or no "=" fails. Array elements must be integers from 0 to 255. A
  // null element counts as 0, but null for the whole member empties it, and a second value
  // replaces the first instead of appending to it.
  const Case cases[] = {
      {"base64", R"({"bytes":"AQID"})", true, {1, 2, 3}},
      {"base64 split by an escaped line feed", R"({"bytes":"AQ\nID"})", true, {1, 2, 3}},
      {"base64 split by escaped CR LF", R"({"bytes":"AQIDBA\r\n=="})", true, {1, 2, 3, 4}},
      {"padding missing", R"({"bytes":"AQIDBA"})", false, {}},
      {"padding incomplete", R"({"bytes":"AQIDBA="})", false, {}},
      {"not base64", R"({"bytes":"AQ-D"})", false, {}},
      {"blank inside", R"({"bytes":"AQ ID"})", false, {}},
      {"empty string", R"({"bytes":""})", true, {}},
      {"array of numbers", R"({"bytes":[0,1,255]})", true, {0, 1, 255}},
      {"null element is zero", R"({"bytes":[7,null,8]})", true, {7, 0, 8}},
      {"empty array", R"({"bytes":[]})", true, {}},
      {"number above 255", R"({"bytes":[256]})", false, {}},
      {"negative number", R"({"bytes":[-1]})", false, {}},
      {"fraction", R"({"bytes":[1.0]})", false, {}},
      {"string element", R"({"bytes":["1"]})", false, {}},
      {"number", R"({"bytes":1})", false, {}},
      {"null empties", R"({"bytes":"AQID","bytes":null})", true, {}},
      {"duplicate: last wins", R"({"bytes":"AQID","bytes":[9]})", true, {9}},
  };
  for (const auto& c : cases) {
    ContentReadResult r;
    base::Error err = DecodeContentReadResult(c.text, r);
    if (!c.ok) {
      EXPECT_EQ(err, kDecodeFailed) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(r.Bytes, c.bytes) << c.name;
  }
}

// A reply that names no entry must stay distinguishable from one that names entry 0.
TEST(DecodeContentReadResult, EntryIndexAbsentDiffersFromZero) {
  ContentReadResult r;
  ASSERT_FALSE(DecodeContentReadResult(R"({"token":"t","eof":true})", r));
  EXPECT_FALSE(r.EntryIndex.has_value());
  ASSERT_FALSE(DecodeContentReadResult(R"({"entry_index":0})", r));
  // An empty optional never equals 0, so this checks presence and value at once.
  EXPECT_EQ(r.EntryIndex, 0);
  // Null resets this optional integer, whereas a plain integer member such as Version keeps its
  // earlier value.
  ASSERT_FALSE(DecodeContentReadResult(R"({"entry_index":3,"entry_index":null})", r));
  EXPECT_FALSE(r.EntryIndex.has_value());
  EXPECT_EQ(DecodeContentReadResult(R"({"entry_index":"0"})", r), kDecodeFailed);
}

TEST(DecodeContentReadResult, BooleansAreStrict) {
  ContentReadResult r;
  // The second "eof" is null and leaves the true from the first in place.
  ASSERT_FALSE(DecodeContentReadResult(R"({"eof":true,"limit_reached":false,"eof":null})", r));
  EXPECT_TRUE(r.Eof);
  EXPECT_FALSE(r.LimitReached);
  // Neither 1 nor "true" counts as a boolean, and an empty array is no substitute for false.
  for (const char* text : {R"({"eof":1})", R"({"eof":"true"})", R"({"limit_reached":[]})"}) {
    EXPECT_EQ(DecodeContentReadResult(text, r), kDecodeFailed) << text;
  }
}

// Decoding is all or nothing: the valid token comes before the bad max_bytes, yet "new" must not
// reach the caller's record.
TEST(DecodeRecords, FailureLeavesTheRecordAlone) {
  ContentReadRequest r{.Token = "keep"};
  EXPECT_EQ(DecodeContentReadRequest(R"({"token":"new","max_bytes":"x"})", r), kDecodeFailed);
  EXPECT_EQ(r.Token, "keep");
  ASSERT_FALSE(DecodeContentReadRequest(R"({"max_bytes":1})", r));
  EXPECT_EQ(r.Token, "");  // a decoded record starts from zero
}

// The error member is a plain object, but a repeated one is merged just like the optional ones:
// the code comes from the first and the summary from the second.
TEST(DecodeRecords, ActionResultWithErrorObject) {
  ActionResult r;
  ASSERT_FALSE(
      DecodeActionResult(R"({"request_id":"r","error":{"code":"c"},"error":{"summary":"s"},)"
                         R"("host_action":{"action_id":"a","path":"/p"}})",
                         r));
  EXPECT_EQ(r.Error.Code, "c");
  EXPECT_EQ(r.Error.Summary, "s");
  ASSERT_TRUE(r.HostAction);
  EXPECT_EQ(r.HostAction->Path, "/p");
  // A bare string is not taken as a shorthand for an error object.
  EXPECT_EQ(DecodeActionResult(R"({"error":"boom"})", r), kDecodeFailed);
}

// ---------------------------------------------------------------------------------------
// Encoding

TEST(Encode, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA",
       "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"non-ASCII unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"invalid bytes, one replacement each",
       "a\xFF\xE2\x82"
       "b\xED\xA0\x80",
       R"("a\ufffd\ufffd\ufffdb\ufffd\ufffd\ufffd")"},
      {"slash unchanged", "a/b", R"("a/b")"},
  };
  for (const auto& c : cases) {
    // PluginError serves as a small carrier for one string. Its summary is written even when
    // empty, hence the fixed tail of the expected text.
    EXPECT_EQ(Encode(PluginError{.Code = c.in}), R"({"code":)" + c.out + R"(,"summary":""})")
        << c.name;
  }
}

TEST(Encode, SummaryWithLessThan) {
  EXPECT_EQ(Encode(PluginError{.Code = "x", .Summary = "a<b"}),
            R"({"code":"x","summary":"a\u003cb"})");
}

TEST(Encode, OmissionRule) {
  // Zero-valued records show which members are always written: whatever appears in these expected
  // texts is required on the wire, and the remaining members are dropped while empty, zero, false
  // or unset.
  EXPECT_EQ(Encode(ActionResult{}), R"({"request_id":"","error":{"code":"","summary":""}})");
  EXPECT_EQ(Encode(ContentHandle{}),
            R"({"token":"","schema_version":0,"max_chunk_bytes":0,"max_total_bytes":0,)"
            R"("max_read_requests":0})");
  // An empty list of names is written as [], neither left out nor written as null.
  EXPECT_EQ(Encode(ViewerReference{}), R"({"names":[]})");
  EXPECT_EQ(Encode(ActionRequest{}),
            R"({"request_id":"","capability_id":"","action_id":"","workspace_id":""})");
  EXPECT_EQ(Encode(ContentReadRequest{}), R"({"parent_request_id":"","token":"","max_bytes":0})");
  // Empty bytes and a false limit_reached disappear, but eof is written even when false.
  EXPECT_EQ(Encode(ContentReadResult{}), R"({"token":"","eof":false})");
  // FB FF is 11111011 11111111, cut into the sextets 62, 63 and 60 with padding: "+/8=". This pins
  // the standard alphabet, as the URL-safe one would give "-_8=". The index 0 is written because
  // it is set.
  EXPECT_EQ(Encode(ContentReadResult{.Token = "t",
                                     .Bytes = {0xFB, 0xFF},
                                     .Eof = false,
                                     .LimitReached = true,
                                     .EntryIndex = 0}),
            R"({"token":"t","bytes":"+/8=","eof":false,"limit_reached":true,"entry_index":0})");
  EXPECT_EQ(Encode(HostActionRequest{}), R"({"action_id":""})");
  EXPECT_EQ(Encode(Message{}), R"({"protocol":"","version":0,"id":"","type":""})");
  // The smallest int64 is spelled as a subtraction because its digits without the sign do not fit
  // the type.
  EXPECT_EQ(Encode(Message{.Version = -9223372036854775807 - 1}),
            R"({"protocol":"","version":-9223372036854775808,"id":"","type":""})");
}

TEST(Encode, PayloadIsEmbeddedCompact) {
  Message m;
  // Blanks between tokens go, those inside strings stay. The escaped quote in "x y\" z" does not
  // end the string, so the blank after it must survive too.
  m.Payload = "{ \"a\" : \"x y\\\" z\" ,\r\n\t\"b\":[1, 2] }";
  EXPECT_EQ(Encode(m),
            R"({"protocol":"","version":0,"id":"","type":"","payload":{"a":"x y\" z","b":[1,2]}})");
  // Text that has no blanks to drop goes into the line unchanged.
  m.Payload = R"({"a":"x"})";
  EXPECT_EQ(Encode(m), R"({"protocol":"","version":0,"id":"","type":"","payload":{"a":"x"}})");
}

// Payloads are searched for blanks a word at a time: one blank of any kind, anywhere in a
// long payload (inside the wide words or in the tail behind them), is still found and dropped.
TEST(Encode, PayloadWithOneBlankAnywhereIsCompacted) {
  // Builds "[0,1,2,...,39]", 111 characters, long enough to cover both full words and a shorter
  // rest.
  std::string compact = "[0";
  for (int i = 1; i < 40; ++i) {
    compact += ',';
    compact += std::to_string(i);
  }
  compact += "]";
  const std::string want =
      R"({"protocol":"","version":0,"id":"","type":"","payload":)" + compact + "}";
  for (std::size_t at = 1; at < compact.size(); ++at) {
    // Only positions next to a comma are used. A blank between the digits of 10 would make two
    // numbers, "1 0", which is no longer valid JSON.
    if (compact[at - 1] != ',' && compact[at] != ',') continue;  // blanks go between tokens
    for (char blank : {' ', '\t', '\n', '\r'}) {
      Message m;
      m.Payload = compact.substr(0, at) + blank + compact.substr(at);
      EXPECT_EQ(Encode(m), want) << at << " " << int(blank);
    }
  }
}

// Found by fuzzing: a payload decoded with blanks inside comes back compacted; encoding the
// decoded message again must give the same line.
TEST(Encode, DecodedPayloadWithBlanksReencodesStably) {
  Message m;
  ASSERT_FALSE(
      DecodeMessage(R"({"id":"a","payload":{"v":{"n":["x"]},"max_total_bytes": 67108864}})", m));
  // Decoding keeps the blank before 67108864, because the payload is a raw slice; only encoding
  // removes it.
  EXPECT_EQ(m.Payload, R"({"v":{"n":["x"]},"max_total_bytes": 67108864})");
  const std::string once = Encode(m);
  EXPECT_EQ(once, R"({"protocol":"","version":0,"id":"a","type":"","payload":{"v":{"n":["x"]},)"
                  R"("max_total_bytes":67108864}})");
  Message back;
  ASSERT_FALSE(DecodeMessage(once, back));
  // Compares the second encoding with the first, not with the input, since the input had a blank
  // and lacked members that are always written.
  EXPECT_EQ(Encode(back), once);
}

TEST(Encode, FullRecordsRoundTrip) {
  // Every number is different, so two members swapped in the encoder or decoder cannot cancel out
  // unnoticed.
  auto handle = std::make_shared<ContentHandle>(ContentHandle{.Token = kToken,
                                                              .SchemaVersion = 1,
                                                              .MaxChunkBytes = 2,
                                                              .MaxTotalBytes = 3,
                                                              .MaxReadRequests = 4,
                                                              .EntryCount = 5,
                                                              .MaxSessionTotalBytes = 6,
                                                              .MaxSessionReadRequests = 7});
  // The names cover an invalid byte, an empty string and U+2028, each of which takes its own path
  // through the string encoder.
  auto viewer = std::make_shared<ViewerReference>(ViewerReference{
      .URL = "u<", .Token = "t", .Names = {"a\xFF", "", "\xE2\x80\xA8"}, .Content = handle});
  ActionRequest req{.Viewer = viewer,
                    .RequestID = "r",
                    .CapabilityID = "c",
                    .ActionID = "a",
                    .WorkspaceID = "w",
                    .ListerID = "l",
                    .ActiveListerID = "al",
                    .TargetListerID = "tl"};
  // A nested record is written exactly as it is on its own, so the handle's text can be spliced
  // in.
  EXPECT_EQ(Encode(*viewer),
            R"({"url":"u\u003c","token":"t","names":["a\ufffd","","\u2028"],"content":)" +
                Encode(*handle) + "}");
  ActionRequest back;
  ASSERT_FALSE(DecodeActionRequest(Encode(req), back));
  ASSERT_TRUE(back.Viewer && back.Viewer->Content);
  EXPECT_EQ(back.Viewer->URL, "u<");
  // The trip is lossy for invalid UTF-8: the byte FF comes back as U+FFFD (EF BF BD). The line
  // separator was only escaped and returns as the same three bytes.
  EXPECT_EQ(back.Viewer->Names, (std::vector<std::string>{"a\xEF\xBF\xBD", "", "\xE2\x80\xA8"}));
  EXPECT_EQ(Encode(*back.Viewer->Content), Encode(*handle));
  EXPECT_EQ(back.TargetListerID, "tl");

  ActionResult result{.RequestID = "r",
                      .HostAction = std::make_shared<HostActionRequest>(
                          HostActionRequest{.ActionID = "a", .ListerID = "l", .Path = "p"}),
                      .Error = {.Code = "c", .Summary = "s", .Detail = "d"}};
  EXPECT_EQ(Encode(result),
            R"({"request_id":"r","host_action":{"action_id":"a","lister_id":"l","path":"p"},)"
            R"("error":{"code":"c","summary":"s","detail":"d"}})");
  ActionResult resultBack;
  ASSERT_FALSE(DecodeActionResult(Encode(result), resultBack));
  // Comparing the encodings covers all written members at once, including those behind the
  // HostAction pointer.
  EXPECT_EQ(Encode(resultBack), Encode(result));

  // A chunk larger than 65536 bytes whose length leaves a remainder of 1 when divided by 3, so its
  // base64 ends in "==".
  Bytes big(70000);
  // The cast keeps the low eight bits: i = 9 gives 279, stored as 23. As 31 is odd, each run of
  // 256 bytes holds every byte value once, and a shifted or lost byte shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 31);
  ContentReadResult chunk{.Token = kToken, .Bytes = big, .Eof = true, .EntryIndex = 12};
  ContentReadResult chunkBack;
  ASSERT_FALSE(DecodeContentReadResult(Encode(chunk), chunkBack));
  EXPECT_EQ(chunkBack.Bytes, big);
  EXPECT_EQ(chunkBack.EntryIndex, 12);
}

}  // namespace
}  // namespace pluginhost
