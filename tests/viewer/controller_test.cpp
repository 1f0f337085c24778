#include "viewer/controller.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "viewer/reference.h"

namespace {

using picture::PicturePtr;
using pluginhost::ContentHandle;
using pluginhost::ViewerReference;
using viewer::Controller;
using viewer::LoadResult;

// Generous bound for waits that must end; reaching it is a failure, never the normal path.
constexpr auto kDeadline = std::chrono::seconds(60);

constexpr base::Error kBrokenPicture{"broken picture"};

ViewerReference Valid(std::vector<std::string> names) {
  ViewerReference ref;
  auto h = std::make_shared<ContentHandle>();
  h->Token = std::string(64, 'c');
  h->SchemaVersion = 1;
  h->MaxChunkBytes = 65536;
  h->MaxTotalBytes = 1 << 20;
  h->MaxReadRequests = 64;
  h->EntryCount = static_cast<std::int64_t>(names.size());
  h->MaxSessionTotalBytes = 1 << 24;
  h->MaxSessionReadRequests = 1024;
  ref.Names = std::move(names);
  ref.Content = h;
  return ref;
}

ViewerReference ThreeNames() {
  return Valid({"a.jpg", "b.png", "c.gif"});
}

PicturePtr NewPicture(int width) {
  return picture::Picture::Zeroed(width, 1);
}

// A loader whose calls the test sees and ends one by one. Each call is recorded and then blocks
// until the test releases it; in honouring mode it also gives up with the context's error once
// its context is cancelled, otherwise it ignores cancellation altogether. The script is shared
// with the loader so that the load task may outlive the test's frame safely.
class ScriptedLoader {
 public:
  struct Call {
    base::CancelContext ctx;
    ViewerReference ref;
    std::int64_t index = 0;
    viewer::LoadNeed need;
  };

  explicit ScriptedLoader(bool honourCancel) : s_(std::make_shared<Script>()) {
    s_->honourCancel = honourCancel;
  }

  viewer::Loader Bind() const {
    return [s = s_](const base::CancelContext& ctx, const ViewerReference& ref, std::int64_t index,
                    const viewer::LoadNeed& need) -> LoadResult {
      std::unique_lock lock(s->mu);
      const std::size_t n = s->calls.size();
      s->calls.push_back({ctx, ref, index, need});
      s->changed.notify_all();
      auto released = [&] { return s->releaseAll || s->results.count(n) > 0; };
      if (s->honourCancel) {
        if (!s->changed.wait(lock, ctx.Token(), released)) return {nullptr, ctx.Err()};
      } else {
        s->changed.wait(lock, released);
      }
      // Handed over, not kept: the test decides who else holds the picture.
      auto it = s->results.find(n);
      if (it == s->results.end()) return LoadResult{};
      LoadResult result = std::move(it->second);
      s->results.erase(it);
      return result;
    };
  }

  // Waits until call n (from 0) has started and returns what it was given.
  Call WaitCall(std::size_t n) const {
    std::unique_lock lock(s_->mu);
    bool started = s_->changed.wait_for(lock, kDeadline, [&] { return s_->calls.size() > n; });
    if (!started) {
      ADD_FAILURE() << "loader call " << n << " never started";
      return {};
    }
    return s_->calls[n];
  }

  // Lets call n return this result (now, or at once when it starts later).
  void Release(std::size_t n, LoadResult result) const {
    std::lock_guard lock(s_->mu);
    s_->results[n] = std::move(result);
    s_->changed.notify_all();
  }

  // Lets every call, running or later, return at once.
  void ReleaseAll() const {
    std::lock_guard lock(s_->mu);
    s_->releaseAll = true;
    s_->changed.notify_all();
  }

  std::size_t Calls() const {
    std::lock_guard lock(s_->mu);
    return s_->calls.size();
  }

 private:
  struct Script {
    bool honourCancel = false;
    std::mutex mu;
    std::condition_variable_any changed;
    std::vector<Call> calls;
    std::map<std::size_t, LoadResult> results;
    bool releaseAll = false;
  };
  std::shared_ptr<Script> s_;
};

// Polls the state until it satisfies `want`; the load task publishes results only there.
viewer::Snapshot WaitState(const Controller& c,
                           const std::function<bool(const viewer::Snapshot&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    viewer::Snapshot s = c.Snapshot();
    if (want(s)) return s;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "state never reached";
      return s;
    }
    std::this_thread::yield();
  }
}

viewer::Snapshot WaitLoaded(const Controller& c) {
  return WaitState(c, [](const viewer::Snapshot& s) { return !s.Loading; });
}

// Compares every field; the picture by identity, as the controller never copies it.
void ExpectSameState(const viewer::Snapshot& got, const viewer::Snapshot& want) {
  EXPECT_EQ(got.Revision, want.Revision);
  EXPECT_EQ(got.Generation, want.Generation);
  EXPECT_EQ(got.Index, want.Index);
  EXPECT_EQ(got.Count, want.Count);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Loading, want.Loading);
  EXPECT_EQ(got.Fit, want.Fit);
  EXPECT_EQ(got.Fullscreen, want.Fullscreen);
  EXPECT_EQ(got.Zoom, want.Zoom);
  EXPECT_EQ(got.Image, want.Image);
  EXPECT_EQ(got.Err, want.Err);
}

const std::vector<std::string_view> kAllActions = {
    viewer::kActionPrevious, viewer::kActionNext, viewer::kActionZoomIn,     viewer::kActionZoomOut,
    viewer::kActionOriginal, viewer::kActionFit,  viewer::kActionFullscreen, viewer::kActionEscape,
    viewer::kActionFirst,    viewer::kActionLast,
};

// Every test ends with the load task gone: the controller is closed and destroyed, every
// loader call is released, and the done signal has fired.
// The rules of one load per request are checked without reading ahead; reading ahead has tests
// of its own.
class ControllerTest : public ::testing::Test {
 protected:
  void Start(bool honourCancel, viewer::Prefetch prefetch = viewer::Prefetch::Off) {
    loader.emplace(honourCancel);
    ctl = Controller::NewController(loader->Bind(), prefetch);
  }

  // Opens three pictures and waits until the first load is inside the loader.
  void OpenThree() {
    ASSERT_FALSE(ctl->OpenWithLoader(ThreeNames(), nullptr));
    loader->WaitCall(0);
  }

  void TearDown() override {
    if (!ctl) return;
    base::SignalView done = ctl->Done();
    ctl.reset();
    if (loader) loader->ReleaseAll();
    done.Wait();
  }

  std::optional<ScriptedLoader> loader;
  std::unique_ptr<Controller> ctl;
};

TEST_F(ControllerTest, FreshControllerIsAllZeroAndIgnoresActions) {
  ctl = Controller::NewController(nullptr);
  ExpectSameState(ctl->Snapshot(), viewer::Snapshot{});
  for (std::string_view action : kAllActions)
    ctl->Dispatch(action);
  ctl->SetFittedZoom(2.0);  // Fit is off.
  ExpectSameState(ctl->Snapshot(), viewer::Snapshot{});
}

TEST_F(ControllerTest, OpenStartsAtTheFirstPictureAndLoadsIt) {
  Start(/*honourCancel=*/false);
  const ViewerReference ref = ThreeNames();
  ASSERT_FALSE(ctl->OpenWithLoader(ref, nullptr));
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_EQ(s.Index, 0);
  EXPECT_EQ(s.Count, 3);
  EXPECT_TRUE(s.Fit);
  EXPECT_EQ(s.Zoom, 1.0);
  EXPECT_TRUE(s.Loading);
  EXPECT_EQ(s.Name, "a.jpg");
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_EQ(s.Generation, 1u);
  EXPECT_FALSE(s.Image);
  EXPECT_FALSE(s.Err);

  ScriptedLoader::Call call = loader->WaitCall(0);
  EXPECT_EQ(call.index, 0);
  EXPECT_EQ(call.ref.Names, ref.Names);
  EXPECT_EQ(call.ref.Content, ref.Content);  // the content handle is passed on unchanged
  EXPECT_FALSE(call.ctx.Cancelled());

  PicturePtr picture = NewPicture(7);
  loader->Release(0, {picture, {}});
  s = WaitLoaded(*ctl);
  EXPECT_EQ(s.Image, picture);  // shared, not copied
  EXPECT_FALSE(s.Err);
  EXPECT_EQ(s.Revision, 2u);
  EXPECT_EQ(s.Generation, 1u);
  EXPECT_EQ(loader->Calls(), 1u);

  // The loader was handed the load's own context: closing the controller ends it.
  ctl->Close();
  EXPECT_TRUE(call.ctx.Cancelled());
  ctl->Done().Wait();
  EXPECT_EQ(loader->Calls(), 1u);
}

TEST_F(ControllerTest, LoaderResultsAreStoredAsTheyAre) {
  struct Case {
    const char* name;
    LoadResult result;
  };
  const PicturePtr picture = NewPicture(3);
  const std::vector<Case> cases = {
      {"picture", {picture, {}}},
      {"error", {nullptr, kBrokenPicture}},
      {"picture damaged part way", {picture, kBrokenPicture}},
      {"neither", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoader l(/*honourCancel=*/false);
    l.Release(0, c.result);
    auto controller = Controller::NewController(l.Bind(), viewer::Prefetch::Off);
    ASSERT_FALSE(controller->OpenWithLoader(ThreeNames(), nullptr));
    viewer::Snapshot s = WaitLoaded(*controller);
    EXPECT_EQ(s.Image, c.result.Image);
    EXPECT_EQ(s.Err, c.result.Err);
    EXPECT_EQ(s.Revision, 2u);
    EXPECT_EQ(s.Generation, 1u);
    base::SignalView done = controller->Done();
    controller.reset();
    done.Wait();
  }
}

// Whoever shows the pictures is told on the load task once a load has ended, and by then the
// snapshot holds its result: a window looks at once instead of at its next refresh.
TEST_F(ControllerTest, ServedIsCalledOnceTheResultIsInTheSnapshot) {
  const PicturePtr picture = NewPicture(3);
  ScriptedLoader l(/*honourCancel=*/false);
  l.Release(0, {picture, {}});
  std::mutex mu;
  std::condition_variable called;
  std::vector<PicturePtr> seen;
  Controller* controller = nullptr;
  std::unique_ptr<Controller> owned =
      Controller::NewController(l.Bind(), viewer::Prefetch::Off, [&] {
        std::lock_guard lock(mu);
        seen.push_back(controller->Snapshot().Image);
        called.notify_all();
      });
  {
    std::lock_guard lock(mu);
    controller = owned.get();
  }
  ASSERT_FALSE(owned->OpenWithLoader(ThreeNames(), nullptr));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), picture);
  }
  base::SignalView done = owned->Done();
  owned.reset();
  done.Wait();
}

TEST_F(ControllerTest, NavigationMovesWithinTheSelectionOnly) {
  Start(/*honourCancel=*/true);
  OpenThree();
  ctl->Dispatch(viewer::kActionZoomIn);  // navigation keeps Fit and Zoom

  viewer::Snapshot before = ctl->Snapshot();
  ctl->Dispatch(viewer::kActionPrevious);
  ExpectSameState(ctl->Snapshot(), before);

  ctl->Dispatch(viewer::kActionNext);
  ctl->Dispatch(viewer::kActionNext);
  viewer::Snapshot last = ctl->Snapshot();
  EXPECT_EQ(last.Index, 2);
  EXPECT_EQ(last.Name, "c.gif");
  EXPECT_EQ(last.Revision, before.Revision + 2);
  EXPECT_EQ(last.Generation, before.Generation + 2);
  EXPECT_FALSE(last.Fit);
  EXPECT_EQ(last.Zoom, 1.25);
  EXPECT_TRUE(last.Loading);

  ctl->Dispatch(viewer::kActionNext);
  ExpectSameState(ctl->Snapshot(), last);

  ctl->Dispatch(viewer::kActionPrevious);
  viewer::Snapshot back = ctl->Snapshot();
  EXPECT_EQ(back.Index, 1);
  EXPECT_EQ(back.Name, "b.png");
  EXPECT_EQ(back.Revision, last.Revision + 1);
  EXPECT_EQ(back.Generation, last.Generation + 1);
}

// First and last jump straight to the ends of the selection with one load, and stay put (not
// even Revision moves) where the selection already is.
TEST_F(ControllerTest, FirstAndLastJumpToTheEndsWithOneLoad) {
  Start(/*honourCancel=*/true);
  OpenThree();
  struct Step {
    std::string_view action;
    std::int64_t index;
    std::uint64_t revisionDelta;
  };
  const Step steps[] = {
      {viewer::kActionFirst, 0, 0},
      {viewer::kActionLast, 2, 1},
      {viewer::kActionLast, 2, 0},
      {viewer::kActionFirst, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    const viewer::Snapshot before = ctl->Snapshot();
    ctl->Dispatch(step.action);
    const viewer::Snapshot after = ctl->Snapshot();
    EXPECT_EQ(after.Index, step.index);
    EXPECT_EQ(after.Revision, before.Revision + step.revisionDelta);
    EXPECT_EQ(after.Generation, before.Generation + step.revisionDelta);
    EXPECT_EQ(after.Loading, step.revisionDelta == 1 || before.Loading);
  }
  EXPECT_EQ(ctl->Snapshot().Name, "a.jpg");
}

TEST_F(ControllerTest, ViewActionsRaiseRevisionEvenWithoutChange) {
  Start(/*honourCancel=*/true);
  OpenThree();
  struct Step {
    std::string_view action;
    std::uint64_t revisionDelta;
    bool fit;
    bool fullscreen;
    double zoom;
  };
  // Applied in this order from the open state (Fit on, Zoom 1.0, not full screen).
  const std::vector<Step> steps = {
      {viewer::kActionEscape, 1, true, false, 1.0},  // not full screen: no change, still +1
      {viewer::kActionFit, 1, true, false, 1.0},     // already fitting: still +1
      {viewer::kActionFullscreen, 1, true, true, 1.0},
      {viewer::kActionFullscreen, 1, true, false, 1.0},
      {viewer::kActionFullscreen, 1, true, true, 1.0},
      {viewer::kActionEscape, 1, true, false, 1.0},
      {viewer::kActionZoomIn, 1, false, false, 1.25},
      {viewer::kActionOriginal, 1, false, false, 1.0},
      {viewer::kActionFit, 1, true, false, 1.0},
      {"viewer.Next", 0, true, false, 1.0},  // compared case-sensitively
      {"viewer.zoom", 0, true, false, 1.0},
      {"", 0, true, false, 1.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.action));
    viewer::Snapshot before = ctl->Snapshot();
    ctl->Dispatch(step.action);
    viewer::Snapshot s = ctl->Snapshot();
    EXPECT_EQ(s.Revision, before.Revision + step.revisionDelta);
    EXPECT_EQ(s.Generation, before.Generation);
    EXPECT_EQ(s.Index, before.Index);
    EXPECT_TRUE(s.Loading);
    EXPECT_EQ(s.Fit, step.fit);
    EXPECT_EQ(s.Fullscreen, step.fullscreen);
    EXPECT_EQ(s.Zoom, step.zoom);
  }
}

TEST_F(ControllerTest, ZoomStepsAreBoundedAfterTheStep) {
  Start(/*honourCancel=*/true);
  OpenThree();
  struct Case {
    const char* name;
    double fitted;  // reported by the window before the actions; 0 for none
    std::vector<std::string_view> actions;
    double want;
  };
  auto times = [](std::string_view action, int n) {
    return std::vector<std::string_view>(static_cast<std::size_t>(n), action);
  };
  const std::vector<Case> cases = {
      {"16 in reach 32", 0, times(viewer::kActionZoomIn, 16), 32.0},
      {"further ins keep 32", 0, times(viewer::kActionZoomIn, 20), 32.0},
      {"19 out reach 1/64", 0, times(viewer::kActionZoomOut, 19), 0.015625},
      {"further outs keep 1/64", 0, times(viewer::kActionZoomOut, 25), 0.015625},
      {"out then in is exactly 1", 0, {viewer::kActionZoomOut, viewer::kActionZoomIn}, 1.0},
      {"in then out is exactly 1", 0, {viewer::kActionZoomIn, viewer::kActionZoomOut}, 1.0},
      {"in from a fitted 40", 40.0, {viewer::kActionZoomIn}, 32.0},
      {"out from a fitted 0.01", 0.01, {viewer::kActionZoomOut}, 0.015625},
      {"out from a fitted 40", 40.0, {viewer::kActionZoomOut}, 32.0},
      {"original from a fitted 40", 40.0, {viewer::kActionOriginal}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl->Dispatch(viewer::kActionOriginal);
    ctl->Dispatch(viewer::kActionFit);
    ctl->SetFittedZoom(c.fitted > 0 ? c.fitted : 1.0);
    const std::uint64_t revision = ctl->Snapshot().Revision;
    for (std::string_view action : c.actions)
      ctl->Dispatch(action);
    viewer::Snapshot s = ctl->Snapshot();
    EXPECT_EQ(s.Zoom, c.want);
    EXPECT_FALSE(s.Fit);
    EXPECT_EQ(s.Revision, revision + c.actions.size());
  }
}

TEST_F(ControllerTest, SetFittedZoomTakesOnlyPositiveScalesUnderFit) {
  Start(/*honourCancel=*/true);
  OpenThree();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double scale : {0.0, -0.0, -2.5, nan, inf, -inf}) {
    SCOPED_TRACE(scale);
    viewer::Snapshot before = ctl->Snapshot();
    ctl->SetFittedZoom(scale);
    ExpectSameState(ctl->Snapshot(), before);
  }

  viewer::Snapshot before = ctl->Snapshot();
  ctl->SetFittedZoom(2.5);
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_EQ(s.Zoom, 2.5);
  EXPECT_EQ(s.Revision, before.Revision);
  ctl->SetFittedZoom(100.0);  // no bound here: only the zoom steps are bounded
  EXPECT_EQ(ctl->Snapshot().Zoom, 100.0);

  ctl->Dispatch(viewer::kActionOriginal);  // Fit off
  before = ctl->Snapshot();
  ctl->SetFittedZoom(2.5);
  ExpectSameState(ctl->Snapshot(), before);
}

TEST_F(ControllerTest, RapidNavigationStoresOnlyTheNewestResult) {
  Start(/*honourCancel=*/false);  // the superseded load does not even notice
  OpenThree();
  ScriptedLoader::Call first = loader->WaitCall(0);
  const std::uint64_t generation = ctl->Snapshot().Generation;

  ctl->Dispatch(viewer::kActionNext);
  ctl->Dispatch(viewer::kActionNext);
  EXPECT_TRUE(first.ctx.Cancelled());
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_EQ(s.Index, 2);
  EXPECT_EQ(s.Generation, generation + 2);

  // The late picture of the first load is dropped, and the request for index 1, replaced
  // while the task was busy, never starts: the next call is for index 2.
  loader->Release(0, {NewPicture(1), {}});
  ScriptedLoader::Call newest = loader->WaitCall(1);
  EXPECT_EQ(newest.index, 2);
  EXPECT_FALSE(newest.ctx.Cancelled());
  s = ctl->Snapshot();
  EXPECT_TRUE(s.Loading);
  EXPECT_FALSE(s.Image);

  PicturePtr third = NewPicture(3);
  loader->Release(1, {third, {}});
  s = WaitLoaded(*ctl);
  EXPECT_EQ(s.Image, third);
  EXPECT_EQ(s.Index, 2);
  EXPECT_EQ(s.Generation, generation + 2);
  EXPECT_EQ(loader->Calls(), 2u);
}

TEST_F(ControllerTest, SupersededLoadsCancellationErrorIsDropped) {
  Start(/*honourCancel=*/true);
  OpenThree();
  ctl->Dispatch(viewer::kActionNext);
  // The first load gives up with the cancellation error as soon as it is superseded; the
  // task drops it and only then takes the next request.
  ScriptedLoader::Call next = loader->WaitCall(1);
  EXPECT_EQ(next.index, 1);
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_TRUE(s.Loading);
  EXPECT_FALSE(s.Err);

  loader->Release(1, {nullptr, kBrokenPicture});
  s = WaitLoaded(*ctl);
  EXPECT_EQ(s.Err, kBrokenPicture);
  EXPECT_FALSE(s.Image);
  EXPECT_EQ(s.Name, "b.png");
}

TEST_F(ControllerTest, ClearDuringALoadEndsTheSessionAtOnce) {
  Start(/*honourCancel=*/false);
  OpenThree();
  ScriptedLoader::Call first = loader->WaitCall(0);
  ctl->Dispatch(viewer::kActionFullscreen);
  ctl->SetFittedZoom(0.5);
  viewer::Snapshot before = ctl->Snapshot();

  ctl->Clear();
  EXPECT_TRUE(first.ctx.Cancelled());
  viewer::Snapshot want;
  want.Revision = before.Revision + 1;
  want.Generation = before.Generation + 1;
  ExpectSameState(ctl->Snapshot(), want);
  for (std::string_view action : kAllActions)
    ctl->Dispatch(action);  // no session
  ExpectSameState(ctl->Snapshot(), want);

  // The late picture is dropped, and a reopen without a loader uses the one kept from before.
  loader->Release(0, {NewPicture(1), {}});
  ASSERT_FALSE(ctl->OpenWithLoader(Valid({"x.bmp", "y.tif"}), nullptr));
  ScriptedLoader::Call reopened = loader->WaitCall(1);
  EXPECT_EQ(reopened.index, 0);
  EXPECT_EQ(reopened.ref.Names, (std::vector<std::string>{"x.bmp", "y.tif"}));
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_TRUE(s.Loading);
  EXPECT_FALSE(s.Image);
  EXPECT_FALSE(s.Fullscreen);
  EXPECT_EQ(s.Count, 2);
  EXPECT_EQ(s.Name, "x.bmp");
  EXPECT_EQ(s.Revision, want.Revision + 1);
  EXPECT_EQ(s.Generation, want.Generation + 1);

  PicturePtr picture = NewPicture(2);
  loader->Release(1, {picture, {}});
  EXPECT_EQ(WaitLoaded(*ctl).Image, picture);
}

TEST_F(ControllerTest, OpenFailuresChangeNothing) {
  ctl = Controller::NewController(nullptr);
  ScriptedLoader l(/*honourCancel=*/false);

  ViewerReference bad = ThreeNames();
  bad.URL = "file:///tmp";
  // The selection is checked first: its error comes back unchanged, and the loader given
  // with it is not kept.
  EXPECT_EQ(ctl->OpenWithLoader(bad, l.Bind()), viewer::kInvalidViewerReference);
  EXPECT_EQ(ctl->OpenWithLoader(ThreeNames(), nullptr), viewer::kLoaderUnavailable);
  ExpectSameState(ctl->Snapshot(), viewer::Snapshot{});
  EXPECT_EQ(l.Calls(), 0u);
}

TEST_F(ControllerTest, CloseWhileALoaderRuns) {
  Start(/*honourCancel=*/false);
  OpenThree();
  ScriptedLoader::Call call = loader->WaitCall(0);

  ctl->Close();
  EXPECT_TRUE(call.ctx.Cancelled());
  EXPECT_FALSE(ctl->Done().Fired());  // the task is still inside the loader

  viewer::Snapshot before = ctl->Snapshot();
  EXPECT_EQ(ctl->OpenWithLoader(ThreeNames(), loader->Bind()), base::kCancelled);
  for (std::string_view action : kAllActions)
    ctl->Dispatch(action);
  ExpectSameState(ctl->Snapshot(), before);
  ctl->Close();  // twice is harmless

  // Snapshot, SetFittedZoom and Clear still work.
  ctl->SetFittedZoom(3.0);
  EXPECT_EQ(ctl->Snapshot().Zoom, 3.0);
  EXPECT_EQ(ctl->Snapshot().Revision, before.Revision);

  loader->Release(0, {NewPicture(1), {}});
  ctl->Done().Wait();
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_FALSE(s.Image);
  EXPECT_TRUE(s.Loading);
  EXPECT_EQ(s.Revision, before.Revision);
  EXPECT_EQ(loader->Calls(), 1u);

  ctl->Clear();
  s = ctl->Snapshot();
  EXPECT_EQ(s.Count, 0);
  EXPECT_FALSE(s.Loading);
  EXPECT_EQ(s.Revision, before.Revision + 1);
}

TEST_F(ControllerTest, CloseOfAnIdleControllerEndsItsTaskAtOnce) {
  ctl = Controller::NewController(nullptr);
  ctl->Close();
  ctl->Done().Wait();
  EXPECT_EQ(ctl->OpenWithLoader(ThreeNames(), ScriptedLoader(false).Bind()), base::kCancelled);
}

// The window may be destroyed while its load task still waits for the host: the task must
// finish on storage of its own and still signal its end.
TEST_F(ControllerTest, DestroyedWhileALoaderRuns) {
  Start(/*honourCancel=*/false);
  OpenThree();
  ScriptedLoader::Call call = loader->WaitCall(0);
  base::SignalView done = ctl->Done();
  ctl.reset();
  EXPECT_TRUE(call.ctx.Cancelled());
  EXPECT_FALSE(done.Fired());
  loader->Release(0, {NewPicture(1), {}});
  done.Wait();
}

TEST_F(ControllerTest, FullscreenCarriesOverASecondOpen) {
  Start(/*honourCancel=*/true);
  OpenThree();
  ctl->Dispatch(viewer::kActionNext);
  ctl->Dispatch(viewer::kActionZoomIn);
  ctl->Dispatch(viewer::kActionFullscreen);
  viewer::Snapshot before = ctl->Snapshot();

  ASSERT_FALSE(ctl->OpenWithLoader(Valid({"only.webp"}), nullptr));
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_TRUE(s.Fullscreen);
  EXPECT_EQ(s.Index, 0);
  EXPECT_EQ(s.Count, 1);
  EXPECT_EQ(s.Name, "only.webp");
  EXPECT_TRUE(s.Fit);
  EXPECT_EQ(s.Zoom, 1.0);
  EXPECT_EQ(s.Revision, before.Revision + 1);
  EXPECT_EQ(s.Generation, before.Generation + 1);

  ctl->Clear();
  EXPECT_FALSE(ctl->Snapshot().Fullscreen);
}

TEST_F(ControllerTest, LoaderGivenAtOpenReplacesTheStoredOne) {
  Start(/*honourCancel=*/true);
  ScriptedLoader other(/*honourCancel=*/false);
  PicturePtr picture = NewPicture(5);
  other.Release(0, {picture, {}});
  ASSERT_FALSE(ctl->OpenWithLoader(ThreeNames(), other.Bind()));
  EXPECT_EQ(WaitLoaded(*ctl).Image, picture);
  EXPECT_EQ(loader->Calls(), 0u);
  EXPECT_EQ(other.Calls(), 1u);
}

// Reading ahead. A kept picture is shown in the same call that moves to it, still with a new
// Generation and a Revision for the load and one for its result; a read-ahead that the user
// catches up with becomes the load; moving elsewhere cancels it.
TEST_F(ControllerTest, ReadAheadServesTheNextStepAndKeptPicturesServeTheStepBack) {
  Start(/*honourCancel=*/true, viewer::Prefetch::On);
  OpenThree();
  const PicturePtr p0 = NewPicture(10), p1 = NewPicture(11), p2 = NewPicture(12);
  EXPECT_FALSE(loader->WaitCall(0).ctx.Background());
  loader->Release(0, {p0, {}});
  EXPECT_EQ(WaitLoaded(*ctl).Image, p0);

  // After the open the read-ahead goes forward; the user catches up with it while it runs.
  ScriptedLoader::Call ahead1 = loader->WaitCall(1);
  EXPECT_EQ(ahead1.index, 1);
  EXPECT_TRUE(ahead1.ctx.Background());
  viewer::Snapshot before = ctl->Snapshot();
  ctl->Dispatch(viewer::kActionNext);
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_TRUE(s.Loading);
  EXPECT_EQ(s.Generation, before.Generation + 1);
  EXPECT_EQ(s.Revision, before.Revision + 1);
  EXPECT_FALSE(ahead1.ctx.Cancelled());
  loader->Release(1, {p1, {}});
  s = WaitLoaded(*ctl);
  EXPECT_EQ(s.Image, p1);
  EXPECT_EQ(s.Generation, before.Generation + 1);
  EXPECT_EQ(s.Revision, before.Revision + 2);

  // Once the next read-ahead runs, index 1 is kept; stepping back shows index 0 at once and
  // cancels the read-ahead of index 2.
  ScriptedLoader::Call ahead2 = loader->WaitCall(2);
  EXPECT_EQ(ahead2.index, 2);
  EXPECT_TRUE(ahead2.ctx.Background());
  for (auto [action, index, picture] :
       {std::tuple{viewer::kActionPrevious, 0, p0}, std::tuple{viewer::kActionNext, 1, p1}}) {
    SCOPED_TRACE(index);
    before = ctl->Snapshot();
    ctl->Dispatch(action);
    s = ctl->Snapshot();
    EXPECT_EQ(s.Index, index);
    EXPECT_FALSE(s.Loading);
    EXPECT_EQ(s.Image, picture);
    EXPECT_FALSE(s.Err);
    EXPECT_EQ(s.Generation, before.Generation + 1);
    EXPECT_EQ(s.Revision, before.Revision + 2);
  }
  EXPECT_TRUE(ahead2.ctx.Cancelled());

  // Forward again: index 2 is read ahead anew and then shown without a load of its own.
  ScriptedLoader::Call ahead3 = loader->WaitCall(3);
  EXPECT_EQ(ahead3.index, 2);
  EXPECT_TRUE(ahead3.ctx.Background());
  loader->Release(3, {p2, {}});
  ctl->Dispatch(viewer::kActionNext);
  s = WaitLoaded(*ctl);
  EXPECT_EQ(s.Image, p2);
  EXPECT_EQ(s.Index, 2);
  EXPECT_EQ(loader->Calls(), 4u);  // the last picture has no further neighbour
}

// A picture kept for a step back is shown without an error, so one damaged part way is not
// kept: shown again, it is loaded again and comes with its error again.
TEST_F(ControllerTest, PictureDamagedPartWayIsNotKeptForAStepBack) {
  Start(/*honourCancel=*/true, viewer::Prefetch::On);
  OpenThree();
  const PicturePtr part = NewPicture(10), p1 = NewPicture(11);
  loader->Release(0, {part, kBrokenPicture});
  viewer::Snapshot s = WaitLoaded(*ctl);
  EXPECT_EQ(s.Image, part);
  EXPECT_EQ(s.Err, kBrokenPicture);
  EXPECT_EQ(s.Revision, 2u);
  EXPECT_EQ(s.Generation, 1u);

  EXPECT_EQ(loader->WaitCall(1).index, 1);
  loader->Release(1, {p1, {}});
  ctl->Dispatch(viewer::kActionNext);
  EXPECT_EQ(WaitLoaded(*ctl).Image, p1);

  const viewer::Snapshot before = ctl->Snapshot();
  ctl->Dispatch(viewer::kActionPrevious);
  s = ctl->Snapshot();
  EXPECT_EQ(s.Index, 0);
  EXPECT_TRUE(s.Loading);
  EXPECT_FALSE(s.Image);
  EXPECT_EQ(s.Generation, before.Generation + 1);
  EXPECT_EQ(s.Revision, before.Revision + 1);
}

TEST_F(ControllerTest, ReadAheadFollowsTheLastStepAndAtMostThreePicturesAreKept) {
  Start(/*honourCancel=*/true, viewer::Prefetch::On);
  ASSERT_FALSE(ctl->OpenWithLoader(Valid({"0", "1", "2", "3", "4"}), nullptr));
  // Only the controller holds the pictures; the test watches them go.
  std::vector<std::weak_ptr<const picture::Picture>> pictures;
  auto give = [&](std::size_t call) {
    PicturePtr p = NewPicture(static_cast<int>(call) + 1);
    pictures.push_back(p);
    loader->Release(call, {std::move(p), {}});
  };

  give(0);
  EXPECT_EQ(loader->WaitCall(1).index, 1);
  ctl->Dispatch(viewer::kActionNext);
  give(1);
  EXPECT_EQ(WaitLoaded(*ctl).Index, 1);
  EXPECT_EQ(loader->WaitCall(2).index, 2);
  ctl->Dispatch(viewer::kActionNext);
  give(2);
  EXPECT_EQ(WaitLoaded(*ctl).Index, 2);
  EXPECT_EQ(loader->WaitCall(3).index, 3);
  // At index 2 with index 3 being read: 1 and 2 are kept, 0 is gone.
  EXPECT_TRUE(pictures[0].expired());
  EXPECT_FALSE(pictures[1].expired());
  EXPECT_FALSE(pictures[2].expired());

  // A step back cancels the read ahead of index 3 and reads index 0 ahead instead.
  ctl->Dispatch(viewer::kActionPrevious);
  EXPECT_EQ(ctl->Snapshot().Image, pictures[1].lock());
  EXPECT_TRUE(loader->WaitCall(3).ctx.Cancelled());
  ScriptedLoader::Call back = loader->WaitCall(4);
  EXPECT_EQ(back.index, 0);
  EXPECT_TRUE(back.ctx.Background());

  // Clear cancels the read-ahead and lets go of every picture.
  ctl->Clear();
  EXPECT_TRUE(back.ctx.Cancelled());
  for (const auto& picture : pictures)
    EXPECT_TRUE(picture.expired());
}

// A request that waits when a load ends is served first: nothing is read ahead of it.
TEST_F(ControllerTest, NoReadAheadWhileARequestWaits) {
  Start(/*honourCancel=*/false, viewer::Prefetch::On);
  OpenThree();
  ctl->Dispatch(viewer::kActionNext);
  loader->Release(0, {NewPicture(1), {}});
  ScriptedLoader::Call next = loader->WaitCall(1);
  EXPECT_EQ(next.index, 1);
  EXPECT_FALSE(next.ctx.Background());
  loader->Release(1, {NewPicture(2), {}});
  EXPECT_EQ(WaitLoaded(*ctl).Index, 1);
  EXPECT_EQ(loader->WaitCall(2).index, 2);  // now the read-ahead
}

// A read-ahead of a cleared session serves no later one, and after Close nothing is read ahead.
TEST_F(ControllerTest, ReadAheadEndsWithTheSession) {
  Start(/*honourCancel=*/false, viewer::Prefetch::On);
  OpenThree();
  loader->Release(0, {NewPicture(1), {}});
  ScriptedLoader::Call ahead = loader->WaitCall(1);
  EXPECT_EQ(ahead.index, 1);
  ctl->Clear();
  EXPECT_TRUE(ahead.ctx.Cancelled());
  ASSERT_FALSE(ctl->OpenWithLoader(ThreeNames(), nullptr));
  loader->Release(1, {NewPicture(2), {}});  // ignores the cancellation, ends in the new session
  EXPECT_EQ(loader->WaitCall(2).index, 0);
  ctl->Dispatch(viewer::kActionNext);
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_TRUE(s.Loading);
  EXPECT_FALSE(s.Image);

  ctl->Close();
  loader->Release(2, {NewPicture(3), {}});
  ctl->Done().Wait();
  EXPECT_EQ(loader->Calls(), 3u);
}

}  // namespace

namespace {

// A reduction for a view: `width` × `height` standing for a full picture of `full`, with the
// entry's content kept (made-up bytes: only the loader, scripted here, reads them).
PicturePtr Reduction(std::int64_t width, std::int64_t height, picture::PixelSize full) {
  auto p = picture::Picture::Zeroed(width, height);
  p->FullWidth = full.Width;
  p->FullHeight = full.Height;
  p->Source = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
  return p;
}

constexpr picture::PixelSize kFull{400, 268};

// Every load asks for the picture at the view's size, the read-ahead too; a view that shrinks
// asks for nothing more.
TEST_F(ControllerTest, LoadsAndReadAheadAskForTheViewSize) {
  Start(/*honourCancel=*/true, viewer::Prefetch::On);
  ctl->SetViewSize({640, 480});
  OpenThree();
  ScriptedLoader::Call first = loader->WaitCall(0);
  EXPECT_EQ(first.need.View, (picture::PixelSize{640, 480}));
  EXPECT_FALSE(first.need.Content);
  loader->Release(0, {Reduction(640, 429, {4000, 2680}), {}});
  const viewer::Snapshot shown = WaitLoaded(*ctl);

  ScriptedLoader::Call ahead = loader->WaitCall(1);
  EXPECT_EQ(ahead.index, 1);
  EXPECT_EQ(ahead.need.View, (picture::PixelSize{640, 480}));
  EXPECT_FALSE(ahead.need.Content);

  ctl->SetViewSize({320, 240});
  ExpectSameState(ctl->Snapshot(), shown);
  EXPECT_FALSE(ahead.ctx.Cancelled());
  loader->Release(1, {Reduction(320, 214, {4000, 2680}), {}});
  ctl->Dispatch(viewer::kActionNext);
  EXPECT_EQ(loader->WaitCall(2).need.View, (picture::PixelSize{320, 240}));
}

// The fit a picture has in the view: polled until the load task has made it, null if it never
// does.
PicturePtr WaitFitted(const PicturePtr& picture, picture::PixelSize size) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    PicturePtr fit = picture->Fitted();
    if (fit && fit->Width == size.Width && fit->Height == size.Height) return fit;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::yield();
  }
}

// Loads ask for the largest view the window may take and tell the load the view it is shown in
// now. A picture read ahead, and any kept while the view changes, is given its fit in the view
// as it is on the load task, so that a step to it shows its final picture at once; the shown
// picture is left to the window.
TEST_F(ControllerTest, KeptPicturesAreFittedToTheViewAsItChanges) {
  Start(/*honourCancel=*/true, viewer::Prefetch::On);
  ctl->SetViewSize({640, 480}, {1600, 1200});
  OpenThree();
  ScriptedLoader::Call first = loader->WaitCall(0);
  EXPECT_EQ(first.need.View, (picture::PixelSize{1600, 1200}));
  ASSERT_TRUE(first.need.Shown);
  EXPECT_EQ(first.need.Shown(), (picture::PixelSize{640, 480}));
  const PicturePtr shown = Reduction(1600, 1072, {4000, 2680});
  loader->Release(0, {shown, {}});
  WaitLoaded(*ctl);

  ScriptedLoader::Call ahead = loader->WaitCall(1);
  EXPECT_EQ(ahead.need.View, (picture::PixelSize{1600, 1200}));
  const PicturePtr next = Reduction(1600, 1072, {4000, 2680});
  loader->Release(1, {next, {}});
  EXPECT_TRUE(WaitFitted(next, {640, 429}));

  ctl->SetViewSize({1000, 700}, {1600, 1200});
  const PicturePtr refitted = WaitFitted(next, {1000, 670});
  ASSERT_TRUE(refitted);
  EXPECT_EQ(refitted->Full(), (picture::PixelSize{4000, 2680}));
  EXPECT_FALSE(shown->Fitted());
  // Nothing was loaded again.
  EXPECT_EQ(loader->Calls(), 2u);
}

// Zoomed in past the reduction, its full resolution is loaded from the content it kept and
// replaces it within its Generation: no counter rises when it is asked for, Loading stays off and
// the reduction stays shown; once accepted, Revision rises by one. The full resolution is never
// kept: stepping back shows the reduction.
TEST_F(ControllerTest, FullResolutionReplacesTheReductionWithinItsGeneration) {
  Start(/*honourCancel=*/false);
  ctl->SetViewSize({100, 100});
  OpenThree();
  const PicturePtr reduced = Reduction(100, 67, kFull);
  loader->Release(0, {reduced, {}});
  const viewer::Snapshot shown = WaitLoaded(*ctl);
  ASSERT_EQ(shown.Image, reduced);

  ctl->LoadFullResolution();
  ctl->LoadFullResolution();  // asked for already
  ExpectSameState(ctl->Snapshot(), shown);
  ScriptedLoader::Call full = loader->WaitCall(1);
  EXPECT_EQ(full.index, 0);
  EXPECT_EQ(full.need.View, picture::PixelSize{});
  EXPECT_EQ(full.need.Content, reduced->Source);
  EXPECT_FALSE(full.ctx.Cancelled());
  EXPECT_FALSE(full.ctx.Background());

  const PicturePtr whole = picture::Picture::Zeroed(kFull.Width, kFull.Height);
  loader->Release(1, {whole, {}});
  viewer::Snapshot s = WaitState(*ctl, [&](const viewer::Snapshot& t) { return t.Image == whole; });
  EXPECT_EQ(s.Revision, shown.Revision + 1);
  EXPECT_EQ(s.Generation, shown.Generation);
  EXPECT_FALSE(s.Loading);
  EXPECT_FALSE(s.Err);

  ctl->LoadFullResolution();  // nothing more to load
  ctl->Dispatch(viewer::kActionNext);
  EXPECT_EQ(loader->WaitCall(2).index, 1);
  loader->Release(2, {Reduction(100, 67, kFull), {}});
  WaitLoaded(*ctl);
  ctl->Dispatch(viewer::kActionPrevious);
  EXPECT_EQ(ctl->Snapshot().Image, reduced);
  EXPECT_EQ(loader->Calls(), 3u);
}

// A refinement belongs to its Generation: moving on or clearing cancels it, and its late result
// is dropped.
TEST_F(ControllerTest, RefinementEndsWithItsPicture) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "next");
    Start(/*honourCancel=*/false);
    ctl->SetViewSize({100, 100});
    OpenThree();
    loader->Release(0, {Reduction(100, 67, kFull), {}});
    WaitLoaded(*ctl);
    ctl->LoadFullResolution();
    ScriptedLoader::Call full = loader->WaitCall(1);
    if (clear) {
      ctl->Clear();
    } else {
      ctl->Dispatch(viewer::kActionNext);
    }
    EXPECT_TRUE(full.ctx.Cancelled());
    const viewer::Snapshot after = ctl->Snapshot();
    loader->Release(1, {picture::Picture::Zeroed(kFull.Width, kFull.Height), {}});
    if (!clear) {
      EXPECT_EQ(loader->WaitCall(2).index, 1);  // the refinement's result was handled first
      ExpectSameState(ctl->Snapshot(), after);
    }
    TearDown();
  }
}

// A view that grows beyond the shown reduction has it loaded again at the new size, which also
// takes its place among the kept pictures. A refinement that fails leaves the picture shown and
// no error, and is not tried again for a size it covers; a larger one still is.
TEST_F(ControllerTest, GrownViewRefinesAndAFailedRefinementKeepsThePicture) {
  Start(/*honourCancel=*/false);
  ctl->SetViewSize({100, 100});
  OpenThree();
  const PicturePtr reduced = Reduction(100, 67, kFull);
  loader->Release(0, {reduced, {}});
  const viewer::Snapshot first = WaitLoaded(*ctl);

  ctl->SetViewSize({200, 200});
  ExpectSameState(ctl->Snapshot(), first);
  ScriptedLoader::Call grown = loader->WaitCall(1);
  EXPECT_EQ(grown.index, 0);
  EXPECT_EQ(grown.need.View, (picture::PixelSize{200, 200}));
  EXPECT_EQ(grown.need.Content, reduced->Source);
  const PicturePtr larger = Reduction(200, 134, kFull);
  loader->Release(1, {larger, {}});
  const viewer::Snapshot shown =
      WaitState(*ctl, [&](const viewer::Snapshot& t) { return t.Image == larger; });
  EXPECT_EQ(shown.Revision, first.Revision + 1);
  EXPECT_EQ(shown.Generation, first.Generation);

  ctl->SetViewSize({300, 300});
  EXPECT_EQ(loader->WaitCall(2).need.View, (picture::PixelSize{300, 300}));
  loader->Release(2, {nullptr, kBrokenPicture});
  ctl->SetViewSize({250, 250});  // within what failed
  ctl->LoadFullResolution();
  ScriptedLoader::Call full = loader->WaitCall(3);
  EXPECT_EQ(full.need.View, picture::PixelSize{});
  EXPECT_EQ(full.need.Content, larger->Source);
  ExpectSameState(ctl->Snapshot(), shown);
  loader->Release(3, {nullptr, kBrokenPicture});

  ctl->Dispatch(viewer::kActionNext);
  ScriptedLoader::Call next = loader->WaitCall(4);
  EXPECT_EQ(next.index, 1);
  EXPECT_EQ(next.need.View, (picture::PixelSize{250, 250}));
  loader->Release(4, {Reduction(250, 168, kFull), {}});
  WaitLoaded(*ctl);
  ctl->Dispatch(viewer::kActionPrevious);
  EXPECT_EQ(ctl->Snapshot().Image, larger);
  EXPECT_FALSE(ctl->Snapshot().Err);
}

// A picture kept from a smaller view is shown at once when the user comes back to it, and then
// refined to the view.
TEST_F(ControllerTest, PictureKeptForASmallerViewIsRefinedWhenShown) {
  Start(/*honourCancel=*/false);
  ctl->SetViewSize({100, 100});
  OpenThree();
  const PicturePtr first = Reduction(100, 67, kFull);
  loader->Release(0, {first, {}});
  WaitLoaded(*ctl);
  ctl->Dispatch(viewer::kActionNext);
  loader->Release(1, {Reduction(100, 67, kFull), {}});
  WaitLoaded(*ctl);
  ctl->SetViewSize({200, 200});
  EXPECT_EQ(loader->WaitCall(2).index, 1);
  loader->Release(2, {Reduction(200, 134, kFull), {}});

  const viewer::Snapshot before = ctl->Snapshot();
  ctl->Dispatch(viewer::kActionPrevious);
  viewer::Snapshot s = ctl->Snapshot();
  EXPECT_EQ(s.Image, first);
  EXPECT_EQ(s.Revision, before.Revision + 2);
  ScriptedLoader::Call refine = loader->WaitCall(3);
  EXPECT_EQ(refine.index, 0);
  EXPECT_EQ(refine.need.View, (picture::PixelSize{200, 200}));
  EXPECT_EQ(refine.need.Content, first->Source);
  const PicturePtr larger = Reduction(200, 134, kFull);
  loader->Release(3, {larger, {}});
  s = WaitState(*ctl, [&](const viewer::Snapshot& t) { return t.Image == larger; });
  EXPECT_EQ(s.Revision, before.Revision + 3);
}

// Nothing is refined without a picture, for a picture at full resolution, for a reduction that
// kept no content, or after Close.
TEST_F(ControllerTest, NothingToRefineLoadsNothing) {
  Start(/*honourCancel=*/false);
  ctl->LoadFullResolution();  // no session
  ctl->SetViewSize({100, 100});
  OpenThree();
  ctl->LoadFullResolution();  // still loading
  loader->Release(0, {NewPicture(400), {}});
  WaitLoaded(*ctl);
  ctl->LoadFullResolution();
  ctl->SetViewSize({1000, 1000});

  ctl->Dispatch(viewer::kActionNext);
  EXPECT_EQ(loader->WaitCall(1).index, 1);
  auto contentless = picture::Picture::Zeroed(100, 67);
  contentless->FullWidth = kFull.Width;
  contentless->FullHeight = kFull.Height;
  loader->Release(1, {std::move(contentless), {}});
  WaitLoaded(*ctl);
  ctl->LoadFullResolution();

  ctl->SetViewSize({100, 100});
  ctl->Dispatch(viewer::kActionNext);
  EXPECT_EQ(loader->WaitCall(2).index, 2);
  loader->Release(2, {Reduction(100, 67, kFull), {}});
  WaitLoaded(*ctl);
  ctl->Close();
  ctl->LoadFullResolution();
  ctl->SetViewSize({2000, 2000});
  ctl->Done().Wait();
  EXPECT_EQ(loader->Calls(), 3u);
}

}  // namespace
