// Going back and forth through a selection with the real controller, loader and content broker
// over real pipes, the host played by a thread of its own: each entry is handed out once, piece
// by piece in order, and every picture shows whenever the user comes to it, also after its
// first read was cancelled half-way or its picture was no longer kept.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "fake_host.h"
#include "picture/decode.h"
#include "picture/reduce.h"
#include "pluginhost/json.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"
#include "support/picture_bytes.h"
#include "viewer/controller.h"

namespace {

using fakehost::Bytes;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr int kWidth = 48;
constexpr int kHeight = 24;

// The RGBA rows of picture `n`; no two pictures share a row.
std::vector<Bytes> rowsOf(int n) {
  std::vector<Bytes> rows;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row;
    for (int x = 0; x < kWidth; ++x) {
      row.insert(row.end(), {static_cast<std::uint8_t>(n * 40 + x), static_cast<std::uint8_t>(y),
                             static_cast<std::uint8_t>(x ^ y), 255});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A host that answers every content read as it comes and notes what was asked, until the
// plug-in's output ends.
class ServingHost {
 public:
  struct Ask {
    std::int64_t index;
    std::int64_t maxBytes;
  };

  explicit ServingHost(std::vector<Bytes> entries) : host_(std::move(entries)) {}
  ~ServingHost() { Stop(); }

  fakehost::Host& host() { return host_; }

  void Start() {
    thread_ = std::thread([this] {
      while (std::optional<std::string> line = host_.ReadLine()) {
        fakehost::Read r;
        r.Line = *line;
        if (pluginhost::DecodeMessage(r.Line, r.Envelope) ||
            pluginhost::DecodeContentReadRequest(r.Envelope.Payload, r.Request)) {
          ADD_FAILURE() << "not a content read: " << r.Line;
          return;
        }
        {
          std::lock_guard lock(mu_);
          asks_.push_back({r.Request.EntryIndex.value_or(-1), r.Request.MaxBytes});
        }
        host_.Reply(r);
      }
    });
  }

  // Ends the plug-in's output so the serving thread sees its end, and waits for the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    host_.ClosePluginOutput();
    thread_.join();
  }

  std::vector<Ask> Asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  fakehost::Host host_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Ask> asks_;
};

class NavigationTest : public ::testing::Test {
 protected:
  static constexpr int kPictures = 5;

  void SetUp() override {
    for (int n = 0; n < kPictures; ++n)
      entries_.push_back(testsupport::png(kWidth, kHeight, 8, 6, rowsOf(n)));
    serving_ = std::make_unique<ServingHost>(entries_);
    fakehost::Host& host = serving_->host();
    scanner_ = std::make_unique<pluginhost::LineReader>(host.PluginInput());
    encoder_ = std::make_unique<pluginhost::MessageWriter>(host.PluginOutput());
    const pluginhost::Message parent = testsupport::OpenEnvelope("act-1");
    handle_ = testsupport::Handle(kPictures);
    handle_.MaxChunkBytes = 1000;  // several pieces per picture
    broker_ = std::make_shared<protocol::contentBroker>(*scanner_, *encoder_, parent, handle_);
    serving_->Start();

    controller_ = viewer::Controller::NewController(viewer::StreamingLoader(
        [broker = broker_](const base::CancelContext& ctx, std::int64_t index) {
          return broker->Stream(ctx, index);
        }));
    pluginhost::ViewerReference ref;
    for (int n = 0; n < kPictures; ++n)
      ref.Names.push_back('p' + std::to_string(n) + ".png");
    ref.Content = std::make_shared<pluginhost::ContentHandle>(handle_);
    controller_->SetViewSize(View());
    ASSERT_FALSE(controller_->OpenWithLoader(ref, nullptr));
  }

  // The size of the window's view; none known here, so pictures come at full resolution.
  virtual picture::PixelSize View() const { return {}; }

  void TearDown() override {
    base::SignalView done = controller_->Done();
    controller_.reset();
    done.Wait();
    broker_->waitIdle();
    serving_->Stop();
  }

  // Waits until the state satisfies `want`.
  viewer::Snapshot WaitFor(const std::function<bool(const viewer::Snapshot&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      viewer::Snapshot s = controller_->Snapshot();
      if (want(s)) return s;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "state never reached";
        return s;
      }
      std::this_thread::yield();
    }
  }

  // Waits until picture `index` is the current one and loaded, and checks that it is shown
  // whole and right.
  void ExpectShown(std::int64_t index) {
    SCOPED_TRACE("picture " + std::to_string(index));
    const viewer::Snapshot s =
        WaitFor([&](const viewer::Snapshot& t) { return t.Index == index && !t.Loading; });
    ASSERT_TRUE(s.Image) << s.Err.text();
    ASSERT_EQ(s.Image->Width, kWidth);
    ASSERT_EQ(s.Image->Height, kHeight);
    const std::vector<Bytes> rows = rowsOf(static_cast<int>(index));
    for (int y = 0; y < kHeight; ++y) {
      ASSERT_EQ(Bytes(s.Image->Row(y), s.Image->Row(y) + 4 * kWidth), rows[y]) << "row " << y;
    }
  }

  void Step(std::string_view action, int times = 1) {
    for (int i = 0; i < times; ++i)
      controller_->Dispatch(action);
  }

  // Every request found its entry unfinished, and each entry was handed out to its end.
  void ExpectEachPieceHandedOutOnce() {
    std::vector<std::int64_t> handedOut(kPictures, 0);
    for (const ServingHost::Ask& ask : serving_->Asks()) {
      ASSERT_GE(ask.index, 0);
      ASSERT_LT(ask.index, kPictures);
      const auto size = static_cast<std::int64_t>(entries_[ask.index].size());
      std::int64_t& at = handedOut[ask.index];
      EXPECT_LT(at, size) << "entry " << ask.index << " asked for again after its end";
      at += std::min(ask.maxBytes, size - at);
    }
    for (int n = 0; n < kPictures; ++n) {
      EXPECT_EQ(handedOut[n], static_cast<std::int64_t>(entries_[n].size())) << "entry " << n;
    }
  }

  std::vector<Bytes> entries_;
  std::unique_ptr<ServingHost> serving_;
  std::unique_ptr<pluginhost::LineReader> scanner_;
  std::unique_ptr<pluginhost::MessageWriter> encoder_;
  pluginhost::ContentHandle handle_;
  std::shared_ptr<protocol::contentBroker> broker_;
  std::unique_ptr<viewer::Controller> controller_;
};

TEST_F(NavigationTest, BackAndForthHandsOutEachPieceOnceAndShowsEveryPicture) {
  ExpectShown(0);
  for (int n = 1; n < kPictures; ++n) {
    Step(viewer::kActionNext);
    ExpectShown(n);
  }
  for (int n = kPictures - 2; n >= 0; --n) {
    Step(viewer::kActionPrevious);
    ExpectShown(n);
  }
  ExpectEachPieceHandedOutOnce();
}

// Quick steps cancel loads and read-aheads wherever they are; the pictures skipped that way
// still show when the user comes back to them.
TEST_F(NavigationTest, QuickStepsLoseNothing) {
  Step(viewer::kActionNext, 2);
  ExpectShown(2);
  Step(viewer::kActionPrevious);
  ExpectShown(1);
  Step(viewer::kActionNext, 3);
  ExpectShown(4);
  Step(viewer::kActionPrevious, 4);
  ExpectShown(0);
  for (int n = 1; n < kPictures; ++n) {
    Step(viewer::kActionNext);
    ExpectShown(n);
  }
  ExpectEachPieceHandedOutOnce();
}

// The same with a view of half the pictures' size: every picture is shown and kept as its
// reduction, and its full resolution comes from the content the reduction kept, without a
// second read of the entry.
class ViewSizedNavigationTest : public NavigationTest {
 protected:
  picture::PixelSize View() const override { return {kWidth / 2, kHeight / 2}; }

  // Checks that picture `index` is shown as the reduction of its full picture, now or once
  // loaded.
  void ExpectReduced(std::int64_t index) {
    SCOPED_TRACE("picture " + std::to_string(index));
    const viewer::Snapshot s =
        WaitFor([&](const viewer::Snapshot& t) { return t.Index == index && !t.Loading; });
    ASSERT_TRUE(s.Image) << s.Err.text();
    const picture::Picture& got = *s.Image;
    ASSERT_EQ(got.Width, kWidth / 2);
    ASSERT_EQ(got.Height, kHeight / 2);
    EXPECT_EQ(got.FullWidth, kWidth);
    EXPECT_EQ(got.FullHeight, kHeight);
    const std::unique_ptr<picture::Picture> full = picture::Picture::Zeroed(kWidth, kHeight);
    const std::vector<Bytes> rows = rowsOf(static_cast<int>(index));
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(full->Row(y), rows[y].data(), rows[y].size());
    const std::unique_ptr<picture::Picture> want = picture::Reduce(*full, got.Width, got.Height);
    EXPECT_EQ(std::memcmp(got.Pixels.get(), want->Pixels.get(), want->ByteSize()), 0);
  }
};

TEST_F(ViewSizedNavigationTest, ReductionsAreShownAndKeptAndTheFullResolutionReadsNothing) {
  ExpectReduced(0);
  controller_->LoadFullResolution();
  const viewer::Snapshot full =
      WaitFor([](const viewer::Snapshot& s) { return s.Image && !s.Image->Reduced(); });
  ASSERT_EQ(full.Image->Width, kWidth);
  const std::vector<Bytes> rows = rowsOf(0);
  for (int y = 0; y < kHeight; ++y) {
    ASSERT_EQ(Bytes(full.Image->Row(y), full.Image->Row(y) + 4 * kWidth), rows[y]) << "row " << y;
  }

  for (int n = 1; n < kPictures; ++n) {
    Step(viewer::kActionNext);
    ExpectReduced(n);
  }
  // The neighbour stepped back to is kept, as its reduction: shown at once.
  Step(viewer::kActionPrevious);
  const viewer::Snapshot back = controller_->Snapshot();
  EXPECT_FALSE(back.Loading);
  ExpectReduced(kPictures - 2);
  for (int n = kPictures - 3; n >= 0; --n) {
    Step(viewer::kActionPrevious);
    ExpectReduced(n);
  }
  ExpectEachPieceHandedOutOnce();
}

}  // namespace
