// The real demo host against a plug-in played by the test: the "plug-in" is a shell script
// that joins the host's pipes to two FIFOs, so the test reads every line the host writes and
// writes every line the host reads. This checks how carefully the host serves content.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "e2e/harness.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"

namespace e2e {
namespace {

using pluginhost::Message;

// Start compares this with the host's first line as text, so key order and spacing matter. It has
// no line end, because Send adds one and the reading side gives lines without it.
const std::string kHandshake =
    R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake"})";
const std::string kShutdown =
    R"({"protocol":"quarn-plugin","version":1,"id":"shutdown","type":"shutdown"})";

// Acts as the plug-in towards the host: what the host writes to the script's input arrives at
// Read, and what Send writes becomes the script's output. The object must exist before the host
// starts, because the host is given path() to run.
class FakePlugin {
 public:
  // Both FIFOs must exist before the script runs, or its redirections would create a plain file or
  // fail. Their paths stand in single quotes in the script, so the folder's path must not contain
  // one.
  explicit FakePlugin(const TempDir& dir) : script_(dir.file("plugin.sh")) {
    const std::string fromHost = dir.file("from-host"), toHost = dir.file("to-host");
    mkfifo(fromHost.c_str(), 0600);
    mkfifo(toHost.c_str(), 0600);
    // A background job of sh reads /dev/null unless its input comes from another descriptor.
    WriteFile(script_,
              "#!/bin/sh\nexec 3<&0\ncat <&3 >'" + fromHost + "' &\nexec cat <'" + toHost + "'\n");
    chmod(script_.c_str(), 0755);
    // Opened for reading and writing, a FIFO never blocks the open, whatever the script does.
    fromHost_ = open(fromHost.c_str(), O_RDWR | O_CLOEXEC);
    // O_CLOEXEC keeps this writing end out of the host and the script. If the script's cat
    // inherited it, cat would hold its own input open and never see the end after End().
    toHost_ = open(toHost.c_str(), O_RDWR | O_CLOEXEC);
    lines_ = Lines(fromHost_);
  }
  ~FakePlugin() {
    End();
    close(fromHost_);
  }

  const std::string& path() const { return script_; }
  // The test holds a writing end of from-host itself, so a host that goes away does not show as
  // end of file here. The deadline is what ends a wait for a line that never comes.
  std::optional<std::string> Read() { return lines_.Read(kStepDeadline); }
  // Gives nullopt both when no line came and when the line does not decode; DecodeMessage returns
  // something that tests true on failure.
  std::optional<Message> ReadMessage() {
    std::optional<std::string> line = Read();
    Message m;
    if (!line || pluginhost::DecodeMessage(*line, m)) return std::nullopt;
    return m;
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(toHost_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The plug-in ends its output and exits.
  void End() {
    // Closing the last writing end gives the script's cat its end of file. The script replaced
    // itself with that cat by exec, so its end is the exit of the process the host started.
    // Setting -1 afterwards lets the destructor call End again without closing a descriptor twice.
    if (toHost_ >= 0) close(toHost_);
    toHost_ = -1;
  }

 private:
  std::string script_;
  int fromHost_ = -1;
  int toHost_ = -1;
  Lines lines_{-1};
};

// An empty code and summary make the success answer, which the host prints as "result: ok";
// otherwise it prints "result: code: summary". The id goes into both the envelope and the payload,
// and is pasted in unescaped.
std::string Answer(const std::string& id, const std::string& code, const std::string& summary) {
  pluginhost::ActionResult r;
  r.RequestID = id;
  r.Error.Code = code;
  r.Error.Summary = summary;
  return R"({"protocol":"quarn-plugin","version":1,"id":")" + id +
         R"(","type":"response","capability":"action_handler.lumascope",)"
         R"("method":"action.execute","payload":)" +
         pluginhost::Encode(r) + "}";
}

// A content read as the plug-in sends it, with the parts a test wants to spoil.
struct ReadRequest {
  std::string id{};
  // Equal to the "--chunk 1000" that several tests pass to the host, so the default asks for
  // exactly one full chunk and 1001 is already too much.
  std::int64_t maxBytes = 1000;
  std::optional<std::int64_t> entry = 0;
  std::string token{};  // the action's token when empty
  std::string parent = "open-1";
  std::string method = "content.read";
  std::string capability = "action_handler.lumascope";
  std::string payload{};  // replaces the payload when set
};

// The host under test with a played plug-in, after the handshake and the open action.
class Host : public ::testing::Test {
 protected:
  // Leaves the open action unanswered, which is the state in which content can be read. A failed
  // ASSERT only returns from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {HostPath(), "--plugin", fake_.path()});
    host_ = std::make_unique<Process>(args, std::vector<std::string>{}, dir_.file("stderr"));
    ASSERT_EQ(fake_.Read(), kHandshake);
    fake_.Send(kHandshake);
    std::optional<Message> open = fake_.ReadMessage();
    ASSERT_TRUE(open);
    open_ = *open;
    pluginhost::ActionRequest request;
    ASSERT_FALSE(pluginhost::DecodeActionRequest(open_.Payload, request));
    ASSERT_TRUE(request.Viewer && request.Viewer->Content);
    action_ = request;
    token_ = request.Viewer->Content->Token;
  }

  // Sends a content read and returns the host's reply.
  std::optional<Message> Ask(ReadRequest r) {
    // Identifiers made here run open-1-content-1, -2 and so on. A refused read uses up its number
    // too, while a read that brings its own id leaves the sequence alone.
    if (r.id.empty()) r.id = "open-1-content-" + std::to_string(++sequence_);
    std::string payload = r.payload;
    // A payload set by the test goes out as it is, and the parent, token, maxBytes and entry
    // fields are then ignored.
    if (payload.empty()) {
      pluginhost::ContentReadRequest c;
      c.ParentRequestID = r.parent;
      c.Token = r.token.empty() ? token_ : r.token;
      c.MaxBytes = r.maxBytes;
      c.EntryIndex = r.entry;
      payload = pluginhost::Encode(c);
    }
    fake_.Send(R"({"protocol":"quarn-plugin","version":1,"id":")" + r.id +
               R"(","type":"request","capability":")" + r.capability + R"(","method":")" +
               r.method + R"(","payload":)" + payload + "}");
    std::optional<Message> reply = fake_.ReadMessage();
    if (reply) {
      // Refusals are held to this as well: the host must echo even a wrong identifier, method or
      // capability.
      EXPECT_EQ(reply->ID, r.id);
      EXPECT_EQ(reply->Capability, r.capability);
      EXPECT_EQ(reply->Method, r.method);
    }
    return reply;
  }

  // Sends a content read that must be served, and returns the served result.
  pluginhost::ContentReadResult Served(ReadRequest r) {
    std::optional<Message> reply = Ask(std::move(r));
    pluginhost::ContentReadResult result;
    EXPECT_TRUE(reply && reply->Type == "response") << (reply ? reply->Type : "no reply");
    if (reply) {
      EXPECT_FALSE(pluginhost::DecodeContentReadResult(reply->Payload, result));
      EXPECT_EQ(result.Token, token_);
    }
    return result;
  }

  // A refusal is an error message without a payload; a missing reply counts as not refused.
  bool Refused(ReadRequest r) {
    std::optional<Message> reply = Ask(std::move(r));
    return reply && reply->Type == "error" && reply->Payload.empty();
  }

  // Answers the open action with success and lets the host shut the plug-in down.
  void FinishOk() {
    fake_.Send(Answer("open-1", "", ""));
    EXPECT_EQ(host_->ReadLine(), "result: ok");
    // The shutdown is read before End, so the test proves that the host asked the plug-in to stop
    // and did not merely see it leave.
    EXPECT_EQ(fake_.Read(), kShutdown);
    fake_.End();
    EXPECT_EQ(host_->ReadToEnd(), "");
    EXPECT_EQ(host_->Wait(), 0);
    // Read only after Wait, when the host can write nothing more to the file.
    EXPECT_EQ(ReadFile(dir_.file("stderr")), "");
  }

  std::string Bytes(const pluginhost::ContentReadResult& r) {
    return std::string(r.Bytes.begin(), r.Bytes.end());
  }

  // The order of these members matters: fake_ creates its files in dir_, and destruction runs
  // backwards, so host_ goes first, then the FIFOs, then the folder.
  TempDir dir_;
  FakePlugin fake_{dir_};
  std::unique_ptr<Process> host_;
  Message open_;
  pluginhost::ActionRequest action_;
  std::string token_;
  int sequence_ = 0;
};

// The i / 256 term shifts each block of 256 bytes, so a chunk from the wrong offset is noticed.
// Byte 0 is 0, byte 256 is 1 (1792 + 1, cut to eight bits) and byte 1000 is 91.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

TEST_F(Host, OpenActionCarriesTheFolderSortedByNameAndTheDefaultGrant) {
  for (const char* name : {"b.png", "a.jpg", "c.GIF", "Z.webp", "notes.txt"}) {
    WriteFile(dir_.file(name), "x");
  }
  ASSERT_NO_FATAL_FAILURE(Start({dir_.path()}));
  EXPECT_EQ(open_.Type, "request");
  EXPECT_EQ(open_.ID, "open-1");
  EXPECT_EQ(open_.Capability, "action_handler.lumascope");
  EXPECT_EQ(open_.Method, "action.execute");
  EXPECT_EQ(action_.RequestID, "open-1");
  EXPECT_EQ(action_.ActionID, "plugin.lumascope.open");
  EXPECT_EQ(action_.CapabilityID, "action_handler.lumascope");
  const pluginhost::ViewerReference& v = *action_.Viewer;
  EXPECT_EQ(v.URL, "");
  EXPECT_EQ(v.Token, "");
  // Order is by byte value, so "Z" (0x5a) comes before "a" (0x61). The extension matches in either
  // case, and notes.txt and the fixture's own files in this folder are left out.
  EXPECT_EQ(v.Names, (std::vector<std::string>{"Z.webp", "a.jpg", "b.png", "c.GIF"}));
  const pluginhost::ContentHandle& h = *v.Content;
  EXPECT_EQ(h.Token.size(), 64u);
  EXPECT_EQ(h.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h.SchemaVersion, 1);
  EXPECT_EQ(h.MaxChunkBytes, 65536);
  // The totals match the read counts at full chunks: 1024 × 65536 is 67108864 for an entry, and
  // 65536 × 65536 is 4294967296 for the session, which needs more than 32 bits.
  EXPECT_EQ(h.MaxTotalBytes, 67108864);
  EXPECT_EQ(h.MaxReadRequests, 1024);
  EXPECT_EQ(h.EntryCount, 4);
  EXPECT_EQ(h.MaxSessionTotalBytes, 4294967296);
  EXPECT_EQ(h.MaxSessionReadRequests, 65536);
  FinishOk();
}

TEST_F(Host, RepeatedActionsGetFreshTokensAndAFailureSetsStatusOne) {
  WriteFile(dir_.file("a.png"), "x");
  ASSERT_NO_FATAL_FAILURE(Start({"--repeat", "2", dir_.file("a.png")}));
  fake_.Send(Answer("open-1", "viewer_unavailable", "invalid viewer token"));
  EXPECT_EQ(host_->ReadLine(), "result: viewer_unavailable: invalid viewer token");
  std::optional<Message> second = fake_.ReadMessage();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, "open-2");
  pluginhost::ActionRequest request;
  ASSERT_FALSE(pluginhost::DecodeActionRequest(second->Payload, request));
  EXPECT_NE(request.Viewer->Content->Token, token_);
  fake_.Send(Answer("open-2", "", ""));
  EXPECT_EQ(host_->ReadLine(), "result: ok");
  EXPECT_EQ(fake_.Read(), kShutdown);
  fake_.End();
  // The failure of the first action decides the status, although the second one succeeded.
  EXPECT_EQ(host_->Wait(), 1);
}

TEST_F(Host, ServesAnEntryInOrderWithEofOnTheLastChunkOnly) {
  const std::string content = Pattern(2500);
  WriteFile(dir_.file("p.bin"), content);
  ASSERT_NO_FATAL_FAILURE(Start({"--chunk", "1000", dir_.file("p.bin")}));
  std::string got;
  // The 2500 bytes come as 1000, 1000 and 500. The three requests differ only in their identifier
  // and carry no offset, so the host has to keep the position.
  for (bool last : {false, false, true}) {
    pluginhost::ContentReadResult r = Served({});
    EXPECT_EQ(r.EntryIndex, 0);
    EXPECT_EQ(r.Eof, last);
    EXPECT_FALSE(r.LimitReached);
    got += Bytes(r);
  }
  EXPECT_EQ(got, content);
  EXPECT_TRUE(Refused({})) << "an entry is read through once";
  FinishOk();
}

TEST_F(Host, EmptyFileIsOneEofReplyWithoutBytes) {
  WriteFile(dir_.file("empty.png"), "");
  ASSERT_NO_FATAL_FAILURE(Start({dir_.file("empty.png")}));
  pluginhost::ContentReadResult r = Served({});
  EXPECT_TRUE(r.Eof);
  EXPECT_TRUE(r.Bytes.empty());
  FinishOk();
}

TEST_F(Host, RefusesRequestsThatBreakTheGrantAndServesTheNextGoodOne) {
  WriteFile(dir_.file("a.png"), Pattern(3000));
  WriteFile(dir_.file("b.png"), Pattern(10));
  ASSERT_NO_FATAL_FAILURE(Start({"--chunk", "1000", dir_.file("a.png"), dir_.file("b.png")}));
  // Built before the read below, while sequence_ is still 0, so it names open-1-content-1, the
  // identifier that read takes.
  std::string used = "open-1-content-" + std::to_string(sequence_ + 1);
  Served({});  // uses that identifier
  const struct {
    const char* what;
    ReadRequest read;
  } cases[] = {
      {"another token", {.token = std::string(64, '0')}},
      {"another parent", {.parent = "open-2"}},
      {"no entry index", {.entry = std::nullopt}},
      {"entry index past the end", {.entry = 2}},
      {"negative entry index", {.entry = -1}},
      {"zero bytes asked", {.maxBytes = 0}},
      {"more than a chunk asked", {.maxBytes = 1001}},
      {"another method", {.method = "content.write"}},
      {"another capability", {.capability = "action_handler.other"}},
      {"identifier of another form", {.id = "read-1"}},
      {"identifier with a leading zero", {.id = "open-1-content-07"}},
      {"identifier used before", {.id = used}},
      {"payload of the wrong shape", {.payload = R"({"max_bytes":"1000"})"}},
  };
  // Each case spoils one part of a read that would otherwise be served, so a refusal can be traced
  // to that part.
  for (const auto& c : cases)
    EXPECT_TRUE(Refused(c.read)) << c.what;
  // Nothing of the above moved a cursor.
  EXPECT_EQ(Bytes(Served({})), Pattern(3000).substr(1000, 1000));
  // Entry 1 has a position of its own, still at its start after the reads of entry 0.
  EXPECT_EQ(Bytes(Served({.entry = 1})), Pattern(10));
  FinishOk();
}

TEST_F(Host, SetsLimitReachedWhenTheGrantRunsOutBeforeTheEnd) {
  WriteFile(dir_.file("a.png"), Pattern(2500));
  WriteFile(dir_.file("b.png"), Pattern(2500));
  ASSERT_NO_FATAL_FAILURE(Start({"--chunk", "1000", "--entry-bytes", "1500", "--session-reads", "3",
                                 dir_.file("a.png"), dir_.file("b.png")}));
  pluginhost::ContentReadResult first = Served({});
  EXPECT_EQ(first.Bytes.size(), 1000u);
  EXPECT_FALSE(first.LimitReached);
  pluginhost::ContentReadResult second = Served({});
  // 1000 of the 1500 bytes allowed are gone, so a request for 1000 gets 500.
  EXPECT_EQ(Bytes(second), Pattern(2500).substr(1000, 500)) << "capped by the entry's bytes";
  EXPECT_TRUE(second.LimitReached);
  EXPECT_FALSE(second.Eof);
  EXPECT_TRUE(Refused({})) << "the entry was stopped";
  // The third read of the action is its last one.
  pluginhost::ContentReadResult other = Served({.entry = 1});
  EXPECT_EQ(other.Bytes.size(), 1000u);
  // The refused read did not count, or this would have been a fourth read and refused. 1500 bytes
  // of the file remain, hence the limit and no end.
  EXPECT_TRUE(other.LimitReached);
  FinishOk();
}

TEST_F(Host, EntryThatFitsTheGrantExactlyEndsWithEofNotLimit) {
  WriteFile(dir_.file("a.png"), Pattern(2000));
  ASSERT_NO_FATAL_FAILURE(Start(
      {"--chunk", "1000", "--entry-bytes", "2000", "--entry-reads", "2", dir_.file("a.png")}));
  EXPECT_FALSE(Served({}).LimitReached);
  pluginhost::ContentReadResult last = Served({});
  // This read uses up the 2000 bytes and the second of two reads just as the file ends; the end
  // takes precedence over the limit.
  EXPECT_TRUE(last.Eof);
  EXPECT_FALSE(last.LimitReached);
  FinishOk();
}

TEST_F(Host, UnreadableEntryIsRefused) {
  WriteFile(dir_.file("gone.png"), "x");
  ASSERT_NO_FATAL_FAILURE(Start({dir_.file("gone.png")}));
  // Removed after the action has offered it. An already open file would stay readable, so the
  // refusal shows that the host opens a picture only when it is read.
  std::remove(dir_.file("gone.png").c_str());
  EXPECT_TRUE(Refused({}));
  FinishOk();
}

TEST_F(Host, PluginThatBreaksTheProtocolIsStoppedWithStatusTwo) {
  WriteFile(dir_.file("a.png"), "x");
  ASSERT_NO_FATAL_FAILURE(Start({dir_.file("a.png")}));
  fake_.Send("not a message");
  // The fake plug-in keeps its output open here, so the host must stop by itself, without printing
  // a result.
  EXPECT_EQ(host_->ReadToEnd(), "");
  EXPECT_EQ(host_->Wait(), 2);
  EXPECT_EQ(ReadFile(dir_.file("stderr")), "lumascope-host: invalid message from the plug-in\n");
}

TEST_F(Host, PluginThatEndsBeforeAnsweringGivesStatusTwo) {
  WriteFile(dir_.file("a.png"), "x");
  ASSERT_NO_FATAL_FAILURE(Start({dir_.file("a.png")}));
  fake_.End();
  EXPECT_EQ(host_->ReadToEnd(), "");
  EXPECT_EQ(host_->Wait(), 2);
  EXPECT_EQ(ReadFile(dir_.file("stderr")),
            "lumascope-host: the plug-in ended before it answered\n");
}

TEST(HostAlone, MissingPictureIsAUsageErrorAndStartsNothing) {
  TempDir dir;
  // The plug-in path does not exist either, so the single line about the picture shows that
  // pictures are checked before the plug-in is started.
  Process host({HostPath(), "--plugin", "/nonexistent", dir.file("missing.png")}, {},
               dir.file("stderr"));
  EXPECT_EQ(host.ReadToEnd(), "");
  EXPECT_EQ(host.Wait(), 2);
  EXPECT_EQ(ReadFile(dir.file("stderr")),
            "lumascope-host: no such picture or folder: " + dir.file("missing.png") + "\n");
}

}  // namespace
}  // namespace e2e
