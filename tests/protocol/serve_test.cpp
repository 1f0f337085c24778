/*
 * Runs the real Serve loop against a scripted host over pipes and checks the lines the plug-in
 * writes and the error the session ends with. The test thread sends lines and answers content
 * reads, while Serve runs on the host's thread and calls the Viewer's handler, which runs the
 * test's script on a load thread. What a script stores is read only once the action's answer has
 * arrived or Serve has ended, as the handler has returned by then. A session needs a shutdown
 * line, a closed input or an error to end, so tests bring one about before they wait for the
 * result.
 */
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "fake_host.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "protocol/serve.h"
#include "viewer/load.h"
#include "viewer/reference.h"

namespace {

using fakehost::Bytes;
using fakehost::Fault;

// Used both as the line sent and as the expected echo, so the field order and the absence of
// spaces matter.
const std::string kHandshake =
    R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake"})";
const std::string kShutdown =
    R"({"protocol":"quarn-plugin","version":1,"id":"bye","type":"shutdown"})";
const std::string kToken(testsupport::kToken);

// An open action line with the given parts; the payload is left out when empty.
std::string request(const std::string& id, const std::string& capability, const std::string& method,
                    const std::string& payload) {
  // The parts are pasted in without escaping, and the payload goes in as raw JSON: "[1]" becomes
  // an array, not a string.
  std::string line = R"({"protocol":"quarn-plugin","version":1,"id":")" + id +
                     R"(","type":"request","capability":")" + capability + R"(","method":")" +
                     method + '"';
  if (!payload.empty()) line += R"(,"payload":)" + payload;
  return line + "}";
}

// Names one picture and sets entry_count to 1, so the two agree. The session total of 4294967296
// is 2 to the power 32, one more than 32 unsigned bits can hold.
std::string selection(const std::string& token = kToken) {
  return R"({"names":["a.png"],"content":{"token":")" + token +
         R"(","schema_version":1,"max_chunk_bytes":65536,"max_total_bytes":67108864,)"
         R"("max_read_requests":1024,"entry_count":1,"max_session_total_bytes":4294967296,)"
         R"("max_session_read_requests":65536}})";
}

// The request identifier is a parameter of its own so that a test can make it differ from the
// identifier of the enclosing line. An empty viewer leaves the field out altogether.
std::string openPayload(const std::string& requestID, const std::string& actionID,
                        const std::string& viewer) {
  std::string p = "{";
  if (!viewer.empty()) p += R"("viewer":)" + viewer + ",";
  return p + R"("request_id":")" + requestID + R"(","capability_id":"cap","action_id":")" +
         actionID + R"(","workspace_id":"ws"})";
}

// Uses the same identifier for the line and for its payload; a line where they differ is refused
// as an invalid viewer request.
std::string openAction(const std::string& id, const std::string& viewer = selection()) {
  return request(id, "action_handler.lumascope", "action.execute",
                 openPayload(id, "plugin.lumascope.open", viewer));
}

// Stands in for the viewer: runs its loads on a load task of its own and has cancelled their
// context by the time it returns, as the window does when the user closes it.
class Viewer {
 public:
  using Script = std::function<void(const viewer::Loader&, const pluginhost::ViewerReference&,
                                    const base::CancelContext&)>;

  // Set this and result before StartServe: the other threads read them without a lock. With no
  // script the load thread ends at once.
  Script script;
  base::Error result;
  std::atomic<int> calls{0};
  pluginhost::ViewerReference seen;

  // The handler keeps a pointer to this Viewer. Tests declare the Viewer after the Host, so it is
  // destroyed first, and ServeResult must have joined the Serve thread before the test's scope
  // ends.
  protocol::OpenHandler handler() {
    return [this](const pluginhost::ViewerReference& selection,
                  pluginhost::ContentStreamer content) -> base::Error {
      ++calls;
      seen = selection;
      const viewer::Loader loader = viewer::StreamingLoader(std::move(content));
      auto [ctx, cancel] = base::CancelContext::NewRoot();
      // The context gets a capture of its own because C++17 does not let a lambda capture a
      // structured binding directly.
      std::thread load([&, ctx = ctx] {
        if (script) script(loader, seen, ctx);
      });
      // Joining before the cancel lets the script finish its loads under a live context.
      load.join();
      cancel();
      return result;
    };
  }
};

// Blocks until the plug-in's output ends, so the session must already be on its way to ending when
// this is called.
std::vector<std::string> restOfOutput(fakehost::Link& host) {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = host.ReadLine())
    lines.push_back(*line);
  return lines;
}

// The four calls each lack one thing: input, output, handler or selection check. They run on the
// test thread itself, so a Serve that began a session here would consume the handshake the last
// part of the test relies on.
TEST(Serve, AbsentEndpointIsRefusedWithoutReadingOrWriting) {
  fakehost::Host host;
  Viewer v;
  host.Send(kHandshake);
  const char* kText = "invalid plugin protocol endpoint";
  const protocol::SelectionCheck check = viewer::ValidateReference;
  EXPECT_EQ(protocol::Serve(-1, host.PluginOutput(), check, v.handler()).text(), kText);
  EXPECT_EQ(protocol::Serve(host.PluginInput(), -1, check, v.handler()).text(), kText);
  EXPECT_EQ(protocol::Serve(host.PluginInput(), host.PluginOutput(), check, {}).text(), kText);
  EXPECT_EQ(protocol::Serve(host.PluginInput(), host.PluginOutput(), {}, v.handler()).text(),
            kText);
  EXPECT_FALSE(host.OutputPending());

  // The handshake is still waiting to be read.
  host.StartServe(v.handler());
  EXPECT_EQ(host.ReadLine(), kHandshake);
  // An input that ends between messages is an ordinary end of the session, without an error.
  host.CloseInput();
  EXPECT_FALSE(host.ServeResult());
}

TEST(Serve, HandshakeEchoKeepsCapabilityAndMethodAndDropsThePayload) {
  fakehost::Host host;
  Viewer v;
  host.StartServe(v.handler());
  host.Send(R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake",)"
            R"("capability":"action_handler.lumascope","method":"hello","payload":{"a":[1,2]}})");
  EXPECT_EQ(host.ReadLine(),
            R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake",)"
            R"("capability":"action_handler.lumascope","method":"hello"})");
  host.Send(kShutdown);
  EXPECT_FALSE(host.ServeResult());
  // Shutdown gets no reply: the output ends right after the echo.
  EXPECT_EQ(host.ReadLine(), std::nullopt);
}

// One whole session: the bytes the host writes, the lines expected back without their line feeds,
// and the text of Serve's result.
struct SessionCase {
  // Becomes part of the test's name, so it may hold only letters and digits and must be unique in
  // the table.
  const char* name;
  std::string input;
  std::vector<std::string> output;
  const char* result;  // empty: none
};

class SessionEnd : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionEnd, AsTheHostsLinesSay) {
  const SessionCase& c = GetParam();
  fakehost::Host host;
  Viewer v;
  host.StartServe(v.handler());
  host.SendRaw(c.input);
  // Cases whose input holds neither a shutdown nor an error end only because the input is closed
  // here. Closing it before reading the output keeps restOfOutput from waiting forever.
  host.CloseInput();
  EXPECT_EQ(restOfOutput(host), c.output);
  EXPECT_EQ(host.ServeResult().text(), c.result);
  // None of the cases gets as far as the handler, not even those with a well-formed action line.
  EXPECT_EQ(v.calls, 0);
}

// Ends each string with a line feed, so an empty string yields an empty line. A case that wants an
// unterminated last line appends it outside this call.
std::string lines(std::initializer_list<std::string> ls) {
  std::string s;
  for (const std::string& l : ls)
    s += l + "\n";
  return s;
}

// The expected error shows how far a line got: a bad envelope is an invalid plugin message, a
// wrong method, capability or moment an unsupported plugin request, and a wrong payload for the
// right action an invalid viewer request. Each of these ends the session without an answer. In
// ShutdownFirst the handshake behind the shutdown is never echoed, and ShutdownWithoutLineFeed
// shows that a last line counts without its line feed.
INSTANTIATE_TEST_SUITE_P(
    Lines, SessionEnd,
    ::testing::Values(
        SessionCase{"ShutdownFirst", lines({kShutdown, kHandshake}), {}, ""},
        SessionCase{"ShutdownWithoutLineFeed", lines({kHandshake}) + kShutdown, {kHandshake}, ""},
        SessionCase{"InputEndsAfterHandshake", lines({kHandshake}), {kHandshake}, ""},
        SessionCase{"ShutdownWithEmptyID",
                    lines({R"({"protocol":"quarn-plugin","version":1,"id":"","type":"shutdown"})"}),
                    {},
                    "invalid plugin message"},
        SessionCase{
            "Version2",
            lines({R"({"protocol":"quarn-plugin","version":2,"id":"b","type":"shutdown"})"}),
            {},
            "invalid plugin message"},
        SessionCase{"OtherProtocol",
                    lines({R"({"protocol":"quarn","version":1,"id":"b","type":"shutdown"})"}),
                    {},
                    "invalid plugin message"},
        SessionCase{"EmptyLine",
                    lines({kHandshake, "", kShutdown}),
                    {kHandshake},
                    "invalid plugin message"},
        SessionCase{
            "TwoObjectsOnALine", lines({kShutdown + kShutdown}), {}, "invalid plugin message"},
        SessionCase{
            "HandshakeWithOtherID",
            lines(
                {R"({"protocol":"quarn-plugin","version":1,"id":"Handshake","type":"handshake"})"}),
            {},
            "unexpected handshake"},
        SessionCase{"SecondHandshake",
                    lines({kHandshake, kHandshake}),
                    {kHandshake},
                    "unexpected handshake"},
        SessionCase{
            "OpenBeforeHandshake", lines({openAction("a1")}), {}, "unsupported plugin request"},
        SessionCase{
            "ContentReadRequest",
            lines({kHandshake, request("a1", "action_handler.lumascope", "content.read",
                                       openPayload("a1", "plugin.lumascope.open", selection()))}),
            {kHandshake},
            "unsupported plugin request"},
        SessionCase{
            "OtherCapability",
            lines({kHandshake, request("a1", "action_handler.other", "action.execute",
                                       openPayload("a1", "plugin.lumascope.open", selection()))}),
            {kHandshake},
            "unsupported plugin request"},
        SessionCase{
            "ResponseType",
            lines({kHandshake,
                   R"({"protocol":"quarn-plugin","version":1,"id":"x","type":"response"})"}),
            {kHandshake},
            "unsupported message type"},
        SessionCase{"ErrorType",
                    lines({kHandshake,
                           R"({"protocol":"quarn-plugin","version":1,"id":"x","type":"error"})"}),
                    {kHandshake},
                    "unsupported message type"},
        SessionCase{
            "RequestIDDiffers",
            lines({kHandshake, request("a1", "action_handler.lumascope", "action.execute",
                                       openPayload("a2", "plugin.lumascope.open", selection()))}),
            {kHandshake},
            "invalid viewer request"},
        SessionCase{
            "ActionIDInOtherCase",
            lines({kHandshake, request("a1", "action_handler.lumascope", "action.execute",
                                       openPayload("a1", "plugin.Lumascope.open", selection()))}),
            {kHandshake},
            "invalid viewer request"},
        SessionCase{"NoViewer",
                    lines({kHandshake, request("a1", "action_handler.lumascope", "action.execute",
                                               openPayload("a1", "plugin.lumascope.open", ""))}),
                    {kHandshake},
                    "invalid viewer request"},
        SessionCase{
            "NoPayload",
            lines({kHandshake, request("a1", "action_handler.lumascope", "action.execute", "")}),
            {kHandshake},
            "invalid viewer request"},
        SessionCase{
            "PayloadNotAnObject",
            lines({kHandshake, request("a1", "action_handler.lumascope", "action.execute", "[1]")}),
            {kHandshake},
            "invalid viewer request"},
        SessionCase{"LineTooLong",
                    lines({kHandshake, std::string(1048576, ' ')}),
                    {kHandshake},
                    "input line too long"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

TEST(Serve, AcceptedActionIsAnsweredWithSuccess) {
  fakehost::Host host;
  Viewer v;
  host.StartServe(v.handler());
  host.Handshake();
  host.Send(openAction("act-1"));
  // Written out in full to pin the format itself, where later tests rely on AnswerLine. Success
  // still carries an error object, with its code and summary empty.
  EXPECT_EQ(host.ReadLine(),
            R"({"protocol":"quarn-plugin","version":1,"id":"act-1","type":"response",)"
            R"("capability":"action_handler.lumascope","method":"action.execute",)"
            R"("payload":{"request_id":"act-1","error":{"code":"","summary":""}}})");
  host.Send(kShutdown);
  EXPECT_FALSE(host.ServeResult());
  EXPECT_EQ(host.ReadLine(), std::nullopt);

  EXPECT_EQ(v.calls, 1);
  EXPECT_EQ(v.seen.URL, "");
  EXPECT_EQ(v.seen.Token, "");
  EXPECT_EQ(v.seen.Names, std::vector<std::string>{"a.png"});
  // Fatal on failure, because the next checks dereference the handle.
  ASSERT_TRUE(v.seen.Content);
  EXPECT_EQ(v.seen.Content->Token, kToken);
  EXPECT_EQ(v.seen.Content->MaxSessionReadRequests, 65536);
}

// Unlike the malformed requests of the table above, a well-formed action whose selection fails the
// check is answered with an error, and the session goes on.
TEST(Serve, RefusedSelectionIsAnsweredWithoutCallingTheHandler) {
  fakehost::Host host;
  Viewer v;
  host.StartServe(v.handler());
  host.Handshake();
  std::string upper = kToken;
  // Replaces one character with a capital letter and leaves the token's length as it was, so the
  // length cannot be the reason for the refusal.
  upper[0] = 'A';
  host.Send(openAction("act-1", selection(upper)));
  EXPECT_EQ(host.ReadLine(),
            R"({"protocol":"quarn-plugin","version":1,"id":"act-1","type":"response",)"
            R"("capability":"action_handler.lumascope","method":"action.execute",)"
            R"("payload":{"request_id":"act-1","error":{"code":"viewer_unavailable",)"
            R"("summary":"invalid viewer token"}}})");

  // Built as a record because selection() has no way to add a URL. Its names and handle match, one
  // entry each, which leaves the URL as the odd part.
  pluginhost::ViewerReference withURL;
  withURL.URL = "file:///x";
  withURL.Names = {"a"};
  withURL.Content = std::make_shared<pluginhost::ContentHandle>(testsupport::Handle(1));
  host.Send(testsupport::OpenLine("act-2", withURL));
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-2", "invalid viewer reference"));
  EXPECT_EQ(v.calls, 0);

  // A good action after two refusals shows that they left the session usable, and brings the
  // handler's count from 0 to 1.
  host.Send(openAction("act-3"));
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-3"));
  EXPECT_EQ(v.calls, 1);
  host.CloseInput();
  EXPECT_FALSE(host.ServeResult());
}

TEST(Serve, HandlerErrorIsTheActionsSummaryAndTheSessionGoesOn) {
  static constexpr base::Error kDidNotStart{"viewer session did not start"};
  fakehost::Host host;
  Viewer v;
  v.result = kDidNotStart;
  host.StartServe(v.handler());
  host.Handshake();
  host.Send(openAction("act-1"));
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-1", "viewer session did not start"));
  // The second action gets the same answer, which it could not if the first error had ended the
  // session.
  host.Send(openAction("act-2"));
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-2", "viewer session did not start"));
  host.Send(kShutdown);
  EXPECT_FALSE(host.ServeResult());
}

// The broker's fatal error is the action's only when the handler itself succeeded.
TEST(Serve, BrokenContentExchangeFailsTheActionUnlessTheHandlerFailed) {
  // With no handler error the answer carries the broker's error; with one, the handler's own text
  // wins although the exchange broke just the same.
  for (base::Error handlerResult : {base::Error(), base::Error("viewer session did not start")}) {
    SCOPED_TRACE(handlerResult.text());
    fakehost::Host host({Bytes(10, 1)});
    Viewer v;
    v.result = handlerResult;
    base::Error loadErr;
    v.script = [&](const viewer::Loader& load, const pluginhost::ViewerReference& ref,
                   const base::CancelContext& ctx) { loadErr = load(ctx, ref, 0, {}).Err; };
    host.StartServe(v.handler());
    host.Handshake();
    host.Send(testsupport::OpenLine("act-1", {"a"}, testsupport::Handle(1)));
    // The fault appends a "0" to the identifier, so the request act-1-content-1 is answered as
    // act-1-content-10.
    host.AnswerRead(Fault::WrongID);
    EXPECT_EQ(host.ReadLine(),
              testsupport::AnswerLine(
                  "act-1", handlerResult ? handlerResult.text() : "invalid host content response"));
    // The loader gives its caller a general error, while the exact cause goes into the action's
    // answer.
    EXPECT_EQ(loadErr, viewer::kCouldNotReadPicture);
    host.Send(kShutdown);
    EXPECT_FALSE(host.ServeResult());
  }
}

TEST(Serve, EndOfInputDuringAContentReadIsAnsweredThenEndsTheSession) {
  fakehost::Host host({Bytes(10, 1)});
  Viewer v;
  v.script = [&](const viewer::Loader& load, const pluginhost::ViewerReference& ref,
                 const base::CancelContext& ctx) { load(ctx, ref, 0, {}); };
  host.StartServe(v.handler());
  host.Handshake();
  host.Send(testsupport::OpenLine("act-1", {"a"}, testsupport::Handle(1)));
  // Only the plug-in's input is closed. Its output still works, so the action can be answered
  // before the session ends, and Serve then returns no error.
  host.AnswerRead(Fault::EndOfInput);
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-1", "EOF"));
  EXPECT_FALSE(host.ServeResult());
  EXPECT_EQ(host.ReadLine(), std::nullopt);
}

TEST(Serve, ContentReadsOfEachActionAreNumberedFromOne) {
  fakehost::Host host({Bytes(10, 1), Bytes(20, 2)});
  Viewer v;
  v.script = [&](const viewer::Loader& load, const pluginhost::ViewerReference& ref,
                 const base::CancelContext& ctx) {
    load(ctx, ref, 0, {});
    load(ctx, ref, 1, {});
  };
  host.StartServe(v.handler());
  host.Handshake();
  pluginhost::ContentHandle h = testsupport::Handle(2);
  // Both actions go through one session, so act-2-content-1 shows that the count starts again with
  // each action instead of running on to 3.
  for (const char* name : {"act-1", "act-2"}) {
    const std::string id = name;
    host.Send(testsupport::OpenLine(id, {"a", "b"}, h));
    // The entries are not pictures, but that does not matter: a load must read its entry before it
    // can fail to decode it. Each entry takes a single read, so the second number belongs to entry
    // 1.
    EXPECT_EQ(host.AnswerRead().Envelope.ID, id + "-content-1");
    EXPECT_EQ(host.AnswerRead().Envelope.ID, id + "-content-2");
    // The host serves each action's entries from their start.
    host.SetEntries({Bytes(10, 1), Bytes(20, 2)});
    EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine(id));
  }
  host.CloseInput();
  EXPECT_FALSE(host.ServeResult());
}

TEST(Serve, ShutdownSentWhileTheHandlerRunsIsReadAfterTheAnswer) {
  fakehost::Host host;
  Viewer v;
  std::promise<void> sent;
  std::future<void> sentSeen = sent.get_future();
  // Holds the handler until the shutdown line is in the pipe; without the wait the action might be
  // answered before the shutdown was sent.
  v.script = [&](const viewer::Loader&, const pluginhost::ViewerReference&,
                 const base::CancelContext&) { sentSeen.wait(); };
  host.StartServe(v.handler());
  host.Handshake();
  host.Send(openAction("act-1"));
  host.Send(kShutdown);
  // Comes after both sends. Placed before the shutdown, it would no longer ensure that the line
  // arrives while the handler runs.
  sent.set_value();
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-1"));
  EXPECT_FALSE(host.ServeResult());
  EXPECT_EQ(host.ReadLine(), std::nullopt);
}

TEST(Serve, FailedWriteEndsTheSessionWithTheWritersError) {
  fakehost::Host host;
  Viewer v;
  host.StartServe(v.handler());
  // Done before the handshake is sent, so the echo is certain to meet a closed pipe. Link ignores
  // SIGPIPE, which turns this into a write error instead of the end of the process.
  host.StopReading();
  host.Send(kHandshake);
  EXPECT_EQ(host.ServeResult(), pluginhost::kWriteFailed);
}

// A content read that could not be written breaks the writer for good, so the answer cannot be
// written either and the session ends.
TEST(Serve, FailedContentReadWriteEndsTheSessionWhenAnswering) {
  fakehost::Host host({Bytes(10, 1)});
  Viewer v;
  v.script = [&](const viewer::Loader& load, const pluginhost::ViewerReference& ref,
                 const base::CancelContext& ctx) { load(ctx, ref, 0, {}); };
  host.StartServe(v.handler());
  host.Handshake();
  // Comes after the handshake, so that the echo succeeds and the content read is the first write
  // to fail.
  host.StopReading();
  host.Send(testsupport::OpenLine("act-1", {"a"}, testsupport::Handle(1)));
  EXPECT_EQ(host.ServeResult(), pluginhost::kWriteFailed);
  // Shows that the session broke during the action and not before the handler was called.
  EXPECT_EQ(v.calls, 1);
}

// A PNG of 2 × 1 pixels, red opaque and blue half transparent, with stored deflate blocks.
Bytes tinyPng() {
  // CRC-32 as PNG uses it, bit by bit, over the bytes from the given offset to the end.
  // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial is
  // applied only when that bit is set.
  auto crc = [](const Bytes& b, std::size_t from) {
    std::uint32_t c = 0xffffffff;
    for (std::size_t i = from; i < b.size(); ++i) {
      c ^= b[i];
      for (int k = 0; k < 8; ++k)
        c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
    }
    return ~c;
  };
  // Appends the value with its highest byte first, as PNG and the zlib trailer need it: 13 becomes
  // 0, 0, 0, 13.
  auto be32 = [](Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  auto chunk = [&](const char* type, const Bytes& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    // Taken after the length field, because a chunk's checksum covers its type and data but not
    // its length.
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(png, crc(png, start));
  };
  // Width 2, height 1, 8 bits per channel and colour type 6, which is RGBA; the three zeros choose
  // the standard compression and filtering and no interlacing.
  chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  // A row starts with its filter byte, 0 for none, followed by four bytes for each of the two
  // pixels.
  const Bytes raw = {0, 255, 0, 0, 255, 0, 0, 255, 128};
  // Adler-32 of the uncompressed row, which ends the zlib stream. The nine bytes add up to 893, so
  // a ends at 894 and b at 3962.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : raw) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  // The zlib header, then one final stored block: its length 9 with the low byte first, and the
  // complement of that length, 0xf6 0xff. The high bytes are fixed at 0 and 0xff, so the row must
  // stay below 256 bytes.
  Bytes z = {0x78, 0x01,
             0x01, static_cast<std::uint8_t>(raw.size()),
             0,    static_cast<std::uint8_t>(~raw.size()),
             0xff};
  z.insert(z.end(), raw.begin(), raw.end());
  be32(z, (b << 16) | a);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

TEST(Serve, LoaderDecodesThePictureTheHostSends) {
  fakehost::Host host({tinyPng()});
  Viewer v;
  viewer::LoadResult first, second;
  v.script = [&](const viewer::Loader& load, const pluginhost::ViewerReference& ref,
                 const base::CancelContext& ctx) {
    first = load(ctx, ref, 0, {});
    second = load(ctx, ref, 0, {});  // going back to a picture in the same action
  };
  host.StartServe(v.handler());
  host.Handshake();
  host.Send(testsupport::OpenLine("act-1", {"tiny.png"}, testsupport::Handle(1)));
  // One reply carries the whole picture, since the tiny file fits into a single chunk.
  host.AnswerRead();
  // The second load sends no request: the next line is the answer.
  EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-1"));
  host.CloseInput();
  EXPECT_FALSE(host.ServeResult());

  // The results were written on the load thread; the handler joined it and ServeResult joined
  // Serve, so they can be read here without a lock.
  ASSERT_TRUE(first.Image) << first.Err.text();
  EXPECT_EQ(first.Image->Width, 2);
  EXPECT_EQ(first.Image->Height, 1);
  const std::uint8_t* px = first.Image->Row(0);
  // Blue stays at 255 beside an alpha of 128, so the loaded picture's colours are not multiplied
  // by their alpha.
  EXPECT_EQ(Bytes(px, px + 8), (Bytes{255, 0, 0, 255, 0, 0, 255, 128}));
  // The bytes the host handed out once serve the second look too.
  ASSERT_TRUE(second.Image) << second.Err.text();
  const std::uint8_t* again = second.Image->Row(0);
  EXPECT_EQ(Bytes(again, again + 8), Bytes(px, px + 8));
}

// A quitting host writes its shutdown in place of the reply to an outstanding read (here a read
// ahead). The viewer goes on without further content, the action is answered as usual, and
// the session then ends as on any shutdown: what the host sends after it is never read.
TEST(Serve, ShutdownInPlaceOfAContentReplyIsAnsweredThenEndsTheSession) {
  for (base::Error handlerResult : {base::Error(), base::Error("viewer session did not start")}) {
    SCOPED_TRACE(handlerResult.text());
    fakehost::Host host({tinyPng(), tinyPng()});
    Viewer v;
    v.result = handlerResult;
    viewer::LoadResult first, ahead, shown, again;
    v.script = [&](const viewer::Loader& load, const pluginhost::ViewerReference& ref,
                   const base::CancelContext& ctx) {
      first = load(ctx, ref, 0, {});
      // Stands for the viewer's read-ahead of the next picture, the load during which the shutdown
      // arrives.
      auto [background, cancelBackground] = ctx.NewBackgroundChild();
      ahead = load(background, ref, 1, {});
      // Fails without asking the host again: a further request would turn up in place of the
      // answer the test reads next.
      shown = load(ctx, ref, 1, {});
      // Picture 0 was received whole before the shutdown, so it still loads from the bytes already
      // held.
      again = load(ctx, ref, 0, {});
    };
    host.StartServe(v.handler());
    host.Handshake();
    host.Send(testsupport::OpenLine("act-1", {"a.png", "b.png"}, testsupport::Handle(2)));
    host.AnswerRead();
    EXPECT_EQ(host.AnswerRead(Fault::Shutdown).Request.EntryIndex, 1);
    host.Send(kHandshake);  // would end the session with "unexpected handshake" if read
    // Unlike a broken exchange, the shutdown puts no error of its own into the answer: the summary
    // is the handler's text, empty when it succeeded.
    EXPECT_EQ(host.ReadLine(), testsupport::AnswerLine("act-1", handlerResult.text()));
    EXPECT_FALSE(host.ServeResult());
    EXPECT_EQ(host.ReadLine(), std::nullopt);

    EXPECT_TRUE(first.Image) << first.Err.text();
    EXPECT_EQ(ahead.Err, viewer::kCouldNotReadPicture);
    EXPECT_EQ(shown.Err, viewer::kCouldNotReadPicture);
    EXPECT_TRUE(again.Image) << again.Err.text();
  }
}

}  // namespace
