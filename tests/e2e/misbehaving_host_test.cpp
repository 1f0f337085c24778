// The real plug-in under a private X server against a host that misbehaves: it stops writing
// while a content reply is awaited, goes away while the window is open, sends lines far over
// the line limit, binary garbage and invalid UTF-8, and replies for other requests. The
// plug-in must neither crash nor hang, must not die of SIGPIPE, answers each action it
// accepted exactly once while it can still write, and ends with at most one line on standard
// error and exit status 0. A quitting host that writes its shutdown in place of a content
// reply is served as well: the action is still answered, and the plug-in ends quietly.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "support/host.h"
#include "support/pictures.h"

namespace e2e {
namespace {

using testsupport::MakeQuadrants;

const std::string kHandshake = testsupport::HandshakeLine();
const std::string kShutdown = testsupport::ShutdownLine();
const std::string kToken(testsupport::kToken);
constexpr char kTitleSuffix[] = " — Picture Viewer";

std::string openLine(const std::string& id, const std::vector<std::string>& names) {
  return testsupport::OpenLine(id, names,
                               testsupport::Handle(static_cast<std::int64_t>(names.size())));
}

pluginhost::ContentReadResult wholeEntry(const std::string& bytes, std::int64_t entry = 0) {
  pluginhost::ContentReadResult r;
  r.Token = kToken;
  r.Bytes.assign(bytes.begin(), bytes.end());
  r.Eof = true;
  r.EntryIndex = entry;
  return r;
}

class MisbehavingHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(MakeQuadrants(dir_.file("q.png"), 160, 120));
    picture_ = ReadFile(dir_.file("q.png"));
    ASSERT_FALSE(picture_.empty());
    plugin_ = std::make_unique<Process>(std::vector<std::string>{PluginPath()}, x_.ClientEnv(),
                                        dir_.file("stderr"));
    plugin_->Write(kHandshake + "\n");
    ASSERT_EQ(plugin_->ReadLine(kStartDeadline), kHandshake);
  }

  // Sends an open action and takes its first content read, which must ask for entry 0.
  void open(const std::string& id, const std::vector<std::string>& names) {
    plugin_->Write(openLine(id, names) + "\n");
    takeRead(id + "-content-1", 0, kStartDeadline);
  }

  // Takes the next line, which must be the content read `id` for `entry`.
  void takeRead(const std::string& id, std::int64_t entry, Duration deadline = kStepDeadline) {
    std::optional<std::string> line = plugin_->ReadLine(deadline);
    ASSERT_TRUE(line) << "no content read " << id;
    pluginhost::Message m;
    pluginhost::ContentReadRequest req;
    ASSERT_FALSE(pluginhost::DecodeMessage(*line, m)) << *line;
    ASSERT_EQ(m.ID, id) << *line;
    ASSERT_FALSE(pluginhost::DecodeContentReadRequest(m.Payload, req)) << *line;
    ASSERT_EQ(req.EntryIndex, std::optional<std::int64_t>(entry)) << *line;
  }

  bool showsPicture(unsigned long window) {
    std::optional<Image> shot = x_.Capture(window);
    return shot && FindColour(*shot, kYellow).count > 1000;
  }

  unsigned long waitWindow(const std::string& name) {
    unsigned long w = 0;
    WaitUntil([&] { return (w = x_.FindWindow(name + kTitleSuffix)) != 0; }, kStartDeadline);
    return w;
  }

  // Closes the window the way the window manager does and waits until it is gone.
  void closeWindow(unsigned long w) {
    x_.RequestClose(w);
    EXPECT_TRUE(WaitUntil([&] { return !x_.Viewable(w); }));
  }

  // The plug-in ended by itself with status 0 and exactly `stderrText` on standard error.
  void expectEnded(const std::string& stderrText) {
    EXPECT_EQ(plugin_->Wait(), 0);
    EXPECT_EQ(ReadFile(dir_.file("stderr")), stderrText);
  }

  // The user closes the window; the plug-in writes `answer` as its last line and ends.
  void closeForLastAnswer(unsigned long w, const std::string& answer,
                          const std::string& stderrText) {
    closeWindow(w);
    EXPECT_EQ(plugin_->ReadLine(), answer);
    EXPECT_EQ(plugin_->ReadToEnd(), "");
    expectEnded(stderrText);
  }

  XServer x_;
  TempDir dir_;
  std::string picture_;
  std::unique_ptr<Process> plugin_;
};

TEST_F(MisbehavingHost, InputClosedWhileAContentReplyIsAwaitedAnswersEofAndEndsQuietly) {
  open("open-1", {"a.png"});
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  plugin_->CloseInput();
  closeForLastAnswer(window, testsupport::AnswerLine("open-1", "EOF"), "");
}

TEST_F(MisbehavingHost, HostGoneWhileTheWindowIsOpenEndsWithOneLineAndStatusZero) {
  open("open-1", {"a.png"});
  plugin_->Write(testsupport::ContentReplyLine("open-1-content-1", wholeEntry(picture_)) + "\n");
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  plugin_->CloseInput();
  plugin_->CloseOutput();
  // The plug-in notices nothing until it writes the answer, when the window is closed.
  ASSERT_TRUE(plugin_->running());
  closeWindow(window);
  expectEnded("lumascope: writing standard output failed\n");
}

TEST_F(MisbehavingHost, HostGoneBeforeTheNextPictureIsReadEndsWithOneLineAndStatusZero) {
  open("open-1", {"a.png", "b.png"});
  plugin_->Write(testsupport::ContentReplyLine("open-1-content-1", wholeEntry(picture_)) + "\n");
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  plugin_->CloseInput();
  plugin_->CloseOutput();
  // The content read of the next picture fails (writing it, or reading its reply when it was
  // read ahead); the window shows that and stays open.
  ASSERT_TRUE(x_.PressKey(window, "Right"));
  const unsigned long second = waitWindow("b.png");
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(plugin_->running());
  closeWindow(second);
  expectEnded("lumascope: writing standard output failed\n");
}

TEST_F(MisbehavingHost, TwoMebibyteLineBetweenActionsEndsTheSession) {
  // Written on a thread of its own: the plug-in stops reading at the line limit.
  std::thread writer([&] { plugin_->Write(std::string(2 << 20, 'x') + "\n"); });
  EXPECT_EQ(plugin_->ReadToEnd(), "");
  expectEnded("lumascope: input line too long\n");
  writer.join();
}

TEST_F(MisbehavingHost, TwoMebibyteContentReplyFailsTheActionAndThenEndsTheSession) {
  open("open-1", {"a.png"});
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  pluginhost::ContentReadResult huge = wholeEntry(std::string(1536 << 10, 'p'));
  std::thread writer(
      [&] { plugin_->Write(testsupport::ContentReplyLine("open-1-content-1", huge) + "\n"); });
  closeForLastAnswer(window, testsupport::AnswerLine("open-1", "input line too long"),
                     "lumascope: input line too long\n");
  writer.join();
}

TEST_F(MisbehavingHost, BinaryGarbageLineEndsTheSession) {
  static constexpr char kGarbage[] = "\x00\x01\xff\xfe{\"protocol\":\xc3\x28}\x7f\n";
  plugin_->Write(std::string(kGarbage, sizeof kGarbage - 1));
  EXPECT_EQ(plugin_->ReadToEnd(), "");
  expectEnded("lumascope: invalid plugin message\n");
}

TEST_F(MisbehavingHost, NamesInInvalidUtf8AreShownWithReplacementCharacters) {
  open("open-1", {"\xff\xfe.png"});
  plugin_->Write(testsupport::ContentReplyLine("open-1-content-1", wholeEntry(picture_)) + "\n");
  const unsigned long window = waitWindow("\xef\xbf\xbd\xef\xbf\xbd.png");
  ASSERT_NE(window, 0u);
  std::optional<Image> shot;
  EXPECT_TRUE(WaitUntil([&] {
    shot = x_.Capture(window);
    return shot && FindColour(*shot, kYellow).count > 1000;
  }));
  closeWindow(window);
  EXPECT_EQ(plugin_->ReadLine(), testsupport::AnswerLine("open-1"));
  plugin_->Write(kShutdown + "\n");
  EXPECT_EQ(plugin_->ReadToEnd(), "");
  expectEnded("");
}

// A quitting host writes its shutdown in place of the reply to the read ahead. The user can go
// on looking: pictures already read still show, the others cannot be read, and no further
// content read goes out. Closing the window answers the action as usual, and the plug-in then
// ends as on any shutdown.
TEST_F(MisbehavingHost, ShutdownInPlaceOfTheReadAheadReplyIsAnsweredWhenTheWindowCloses) {
  open("open-1", {"a.png", "b.png", "c.png"});
  plugin_->Write(testsupport::ContentReplyLine("open-1-content-1", wholeEntry(picture_)) + "\n");
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(WaitUntil([&] { return showsPicture(window); }));
  ASSERT_NO_FATAL_FAILURE(takeRead("open-1-content-2", 1));  // the read ahead
  plugin_->Write(kShutdown + "\n");

  for (const char* name : {"b.png", "c.png"}) {
    ASSERT_TRUE(x_.PressKey(window, "Right"));
    ASSERT_EQ(waitWindow(name), window) << name;
  }
  EXPECT_TRUE(WaitUntil([&] { return !showsPicture(window); }));
  for (const char* name : {"b.png", "a.png"}) {
    ASSERT_TRUE(x_.PressKey(window, "Left"));
    ASSERT_EQ(waitWindow(name), window) << name;
  }
  EXPECT_TRUE(WaitUntil([&] { return showsPicture(window); }));
  ASSERT_TRUE(plugin_->running());

  closeForLastAnswer(window, testsupport::AnswerLine("open-1"), "");
}

// The same when the read waiting for the host is the one of the picture on the screen.
TEST_F(MisbehavingHost, ShutdownInPlaceOfTheShownPicturesReplyIsAnsweredWhenTheWindowCloses) {
  open("open-1", {"a.png", "b.png"});
  plugin_->Write(kShutdown + "\n");
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(x_.PressKey(window, "Right"));
  ASSERT_EQ(waitWindow("b.png"), window);
  ASSERT_TRUE(plugin_->running());

  closeForLastAnswer(window, testsupport::AnswerLine("open-1"), "");
}

// Each broken reply ends only its own action, with the broker's error as the answer; the
// session goes on, and a well-behaved action afterwards is served as usual.
TEST_F(MisbehavingHost, BrokenContentRepliesFailOnlyTheirOwnAction) {
  const std::string invalidResponse = "invalid host content response";
  const std::string invalidResult = "invalid host content result";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& action)> reply;
    std::string summary;
  };
  const std::vector<Case> cases{
      {"binary garbage and invalid UTF-8",
       [](const std::string&) { return std::string("\x00\x01\xff\xfe{\"id\":\"\xc3\x28\"}", 15); },
       invalidResponse},
      {"a reply for the next request",
       [&](const std::string& a) {
         return testsupport::ContentReplyLine(a + "-content-2", wholeEntry(picture_));
       },
       invalidResponse},
      {"a reply for another action",
       [&](const std::string&) {
         return testsupport::ContentReplyLine("open-0-content-1", wholeEntry(picture_));
       },
       invalidResponse},
      {"a reply with the action's own identifier",
       [&](const std::string& a) { return testsupport::ContentReplyLine(a, wholeEntry(picture_)); },
       invalidResponse},
      {"a shutdown of another version in place of the reply",
       [](const std::string&) {
         return std::string(
             R"({"protocol":"quarn-plugin","version":2,"id":"shutdown","type":"shutdown"})");
       },
       invalidResponse},
      {"a shutdown without an identifier in place of the reply",
       [](const std::string&) {
         return std::string(R"({"protocol":"quarn-plugin","version":1,"id":"","type":"shutdown"})");
       },
       invalidResponse},
      {"a reply for another entry",
       [&](const std::string& a) {
         return testsupport::ContentReplyLine(a + "-content-1", wholeEntry(picture_, 1));
       },
       invalidResult},
      {"a reply with invalid UTF-8 in the token",
       [&](const std::string& a) {
         std::string line = testsupport::ContentReplyLine(a + "-content-1", wholeEntry(picture_));
         line.replace(line.find(kToken), 2, "\xc3\x28");
         return line;
       },
       invalidResult},
      {"a chunk one byte over the request",
       [&](const std::string& a) {
         pluginhost::ContentReadResult r = wholeEntry(std::string(65537, 'z'));
         r.Eof = false;
         return testsupport::ContentReplyLine(a + "-content-1", r);
       },
       "host content exceeds requested chunk budget"},
      {"an empty reply that does not end the entry",
       [&](const std::string& a) {
         pluginhost::ContentReadResult r = wholeEntry("");
         r.Eof = false;
         return testsupport::ContentReplyLine(a + "-content-1", r);
       },
       "empty non-final host content result"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "open-" + std::to_string(++n);
    open(id, {"a.png"});
    if (HasFatalFailure()) return;
    plugin_->Write(c.reply(id) + "\n");
    const unsigned long window = waitWindow("a.png");
    ASSERT_NE(window, 0u);
    closeWindow(window);
    EXPECT_EQ(plugin_->ReadLine(), testsupport::AnswerLine(id, c.summary));
  }

  const std::string id = "open-" + std::to_string(++n);
  open(id, {"a.png"});
  plugin_->Write(testsupport::ContentReplyLine(id + "-content-1", wholeEntry(picture_)) + "\n");
  const unsigned long window = waitWindow("a.png");
  ASSERT_NE(window, 0u);
  std::optional<Image> shot;
  EXPECT_TRUE(WaitUntil([&] {
    shot = x_.Capture(window);
    return shot && FindColour(*shot, kYellow).count > 1000;
  }));
  closeWindow(window);
  EXPECT_EQ(plugin_->ReadLine(), testsupport::AnswerLine(id));
  plugin_->Write(kShutdown + "\n");
  EXPECT_EQ(plugin_->ReadToEnd(), "");
  expectEnded("");
}

}  // namespace
}  // namespace e2e
