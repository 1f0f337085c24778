#include "viewer/controller.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/cancel.h"
#include "base/queue.h"
#include "viewer/reference.h"

namespace viewer {

namespace {

constexpr double kZoomStep = 1.25;
constexpr double kMaxZoom = 32.0;
constexpr double kMinZoom = 0.015625;

// One scheduled load. The reference is a copy, so the load task never reads the controller's
// reference, which the UI thread may replace or clear while the load runs.
struct loadRequest {
  base::CancelContext ctx;
  pluginhost::ViewerReference reference;
  std::int64_t index = 0;
  std::uint64_t generation = 0;
};

}  // namespace

// Everything the UI thread and the load task share. Both hold it by shared_ptr, so it lives
// until the later of the two lets go of it.
struct Controller::Shared {
  // Guards state, reference, cancel and loader.
  mutable std::mutex mu;
  viewer::Snapshot state;
  pluginhost::ViewerReference reference;
  // Cancels the most recently scheduled load; empty until the first load.
  base::CancelFunc cancel;

  // Set before the load task starts and never changed; used without mu.
  base::CancelContext ctx;
  base::CancelFunc stop;
  base::Queue<loadRequest> requests;
  std::shared_ptr<base::OneShot> done;

  Loader loader;

  void loadLocked();
  static void run(std::shared_ptr<Shared> self);
};

// Schedules a load of the current picture. The caller holds mu. The put cannot wait: the queue
// has just been emptied, and only this function, always under mu, puts into it.
void Controller::Shared::loadLocked() {
  if (cancel) cancel();
  auto [loadCtx, loadCancel] = ctx.NewChild();
  cancel = std::move(loadCancel);
  ++state.Generation;
  ++state.Revision;
  state.Loading = true;
  state.Image.reset();
  state.Err = base::Error();
  state.Name = reference.Names[static_cast<std::size_t>(state.Index)];
  loadRequest request{std::move(loadCtx), reference, state.Index, state.Generation};
  requests.TryTake();
  requests.TryPut(std::move(request));
}

void Controller::Shared::run(std::shared_ptr<Shared> self) {
  struct FireOnExit {
    std::shared_ptr<base::OneShot> done;
    ~FireOnExit() { done->Fire(); }
  } fire{self->done};

  for (;;) {
    std::optional<loadRequest> request = self->requests.TakeOrCancel(self->ctx);
    if (!request) return;
    if (request->ctx.Cancelled()) continue;

    Loader loader;
    {
      std::lock_guard lock(self->mu);
      loader = self->loader;
    }
    // A request exists only once a loader was stored, and a stored loader is never removed;
    // the test keeps a load without one from calling an empty function all the same.
    LoadResult result;
    if (loader) result = loader(request->ctx, request->reference, request->index);

    std::lock_guard lock(self->mu);
    if (request->ctx.Cancelled() || request->generation != self->state.Generation) continue;
    self->state.Image = std::move(result.Image);
    self->state.Err = result.Err;
    self->state.Loading = false;
    ++self->state.Revision;
  }
}

Controller::Controller(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

std::unique_ptr<Controller> Controller::NewController(Loader loader) {
  auto s = std::make_shared<Shared>();
  std::tie(s->ctx, s->stop) = base::CancelContext::NewRoot();
  s->done = std::make_shared<base::OneShot>();
  s->loader = std::move(loader);
  try {
    std::thread(&Shared::run, s).detach();
  } catch (const std::system_error&) {
    // No thread to load on: the controller is born closed, and its task counts as ended.
    s->stop();
    s->done->Fire();
  }
  return std::unique_ptr<Controller>(new Controller(std::move(s)));
}

Controller::~Controller() {
  Close();
}

base::Error Controller::OpenWithLoader(const pluginhost::ViewerReference& ref, Loader loader) {
  if (base::Error err = ValidateReference(ref)) return err;
  // A replaced loader is destroyed after the mutex is released: its captures are not ours.
  Loader replaced;
  std::lock_guard lock(s_->mu);
  if (base::Error err = s_->ctx.Err()) return err;
  if (loader) {
    replaced = std::move(s_->loader);
    s_->loader = std::move(loader);
  }
  if (!s_->loader) return kLoaderUnavailable;
  s_->reference = ref;
  s_->state.Index = 0;
  s_->state.Count = static_cast<std::int64_t>(ref.Names.size());
  s_->state.Fit = true;
  s_->state.Zoom = 1.0;
  s_->loadLocked();
  return base::Error();
}

viewer::Snapshot Controller::Snapshot() const {
  std::lock_guard lock(s_->mu);
  return s_->state;
}

void Controller::Dispatch(std::string_view action) {
  std::lock_guard lock(s_->mu);
  viewer::Snapshot& st = s_->state;
  if (s_->ctx.Cancelled() || st.Count == 0) return;
  if (action == kActionPrevious) {
    if (st.Index > 0) {
      --st.Index;
      s_->loadLocked();
    }
  } else if (action == kActionNext) {
    if (st.Index + 1 < st.Count) {
      ++st.Index;
      s_->loadLocked();
    }
  } else if (action == kActionZoomIn) {
    st.Fit = false;
    st.Zoom = std::min(kMaxZoom, st.Zoom * kZoomStep);
    ++st.Revision;
  } else if (action == kActionZoomOut) {
    st.Fit = false;
    st.Zoom = std::max(kMinZoom, st.Zoom / kZoomStep);
    ++st.Revision;
  } else if (action == kActionOriginal) {
    st.Fit = false;
    st.Zoom = 1.0;
    ++st.Revision;
  } else if (action == kActionFit) {
    st.Fit = true;
    ++st.Revision;
  } else if (action == kActionFullscreen) {
    st.Fullscreen = !st.Fullscreen;
    ++st.Revision;
  } else if (action == kActionEscape) {
    st.Fullscreen = false;
    ++st.Revision;
  }
}

void Controller::SetFittedZoom(double scale) {
  // An infinite scale is refused with NaN and the non-positive ones: no view can show it, and
  // a zoom step could never bring it back into range.
  if (!(scale > 0) || !std::isfinite(scale)) return;
  std::lock_guard lock(s_->mu);
  if (s_->state.Fit) s_->state.Zoom = scale;
}

void Controller::Clear() {
  viewer::Snapshot fresh;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancel) s_->cancel();
    fresh.Revision = s_->state.Revision + 1;
    fresh.Generation = s_->state.Generation + 1;
    std::swap(s_->state, fresh);
    s_->reference = pluginhost::ViewerReference();
  }
  // `fresh` now holds the old state; its picture is released here, outside the mutex.
}

void Controller::Close() {
  s_->stop();
  std::lock_guard lock(s_->mu);
  if (s_->cancel) s_->cancel();
}

base::SignalView Controller::Done() const {
  return base::SignalView(s_->done);
}

}  // namespace viewer
