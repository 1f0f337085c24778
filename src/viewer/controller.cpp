#include "viewer/controller.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/queue.h"
#include "picture/reduce.h"
#include "viewer/load.h"
#include "viewer/reference.h"

namespace viewer {

namespace {

constexpr double kZoomStep = 1.25;
constexpr double kMaxZoom = 32.0;
constexpr double kMinZoom = 0.015625;

// One scheduled load. The reference is a copy, so the load task never reads the controller's
// reference, which the UI thread may replace or clear while the load runs. A request whose
// picture was kept has been served when it was scheduled; it only tells the task to read
// ahead from the new position. A refinement carries its need; any other load asks for the view
// size of the moment the task starts it.
struct loadRequest {
  base::CancelContext ctx;
  pluginhost::ViewerReference reference;
  std::int64_t index = 0;
  std::uint64_t generation = 0;
  std::uint64_t session = 0;
  bool served = false;
  bool refine = false;
  LoadNeed need;
};

// A decoded picture of the current session, kept while its index is next to the current one.
struct keptPicture {
  std::int64_t index = 0;
  PicturePtr picture;
};

// The picture of a result that may be kept: a picture damaged part way is not, since a kept
// picture is shown without an error and this one must be shown with its own.
PicturePtr whole(const LoadResult& result) {
  return result.Err ? nullptr : result.Image;
}

// The read-ahead that the load task is running.
struct readAhead {
  std::int64_t index = 0;
  std::uint64_t session = 0;
  base::CancelFunc cancel;
};

// The refinement scheduled last: the Generation of the picture it refines and the size it gives.
struct refinement {
  std::uint64_t generation = 0;
  PixelSize size;
};

// The size of the full picture that a picture shows.
PixelSize fullSize(const Picture& p) {
  return p.Full();
}

bool known(PixelSize view) {
  return view.Width >= 1 && view.Height >= 1;
}

}  // namespace

// Everything the UI thread and the load task share. Both hold it by shared_ptr, so it lives
// until the later of the two lets go of it.
struct Controller::Shared {
  // Guards state, reference, view, cancel, loader, session, direction, kept, refining and
  // ahead.
  mutable std::mutex mu;
  viewer::Snapshot state;
  pluginhost::ViewerReference reference;
  // The window's view in device pixels, and the largest view it may take on its screen (full
  // screen); 0 × 0 until it tells.
  PixelSize view;
  PixelSize largest;
  // Cancels the most recently scheduled load; empty until the first load.
  base::CancelFunc cancel;
  // Names the session whose pictures are kept; raised by every open and by Clear.
  std::uint64_t session = 0;
  // +1 or -1: where the user went last, and so where the next read-ahead goes.
  std::int64_t direction = 1;
  std::vector<keptPicture> kept;
  refinement refining;
  std::optional<readAhead> ahead;

  // Set before the load task starts and never changed; used without mu.
  base::CancelContext ctx;
  base::CancelFunc stop;
  base::Queue<loadRequest> requests;
  std::shared_ptr<base::OneShot> done;
  bool prefetch = true;
  // Called on the load task, without the mutex, once a load it served has ended.
  std::function<void()> served;

  Loader loader;

  // Schedules a load of the current picture; pictures no longer next to it go into `released`.
  void loadLocked(std::vector<keptPicture>& released);
  // Schedules a refinement of the shown picture to `size`, loaded for `need` (see Controller).
  void refineLocked(PixelSize size, PixelSize need);
  // The view pictures are loaded for: the largest the window may take, so that a window that
  // grows within its screen shows them without loading them again.
  PixelSize loadViewLocked() const { return known(largest) ? largest : view; }
  // Tells a load the view the picture is shown in now; asked on the load task once the picture
  // is made.
  std::function<PixelSize()> shownView() {
    return [this] {
      std::lock_guard lock(mu);
      return view;
    };
  }
  // Refines the shown picture to the view's size if the view outgrew it.
  void fitViewLocked();
  PicturePtr keptLocked(std::int64_t index) const;
  // Keeps the picture of the session if its index is next to the current one; one kept for the
  // index already stays, unless `replace`, when it goes into `released`.
  void keepLocked(std::uint64_t forSession, std::int64_t index, const PicturePtr& picture,
                  bool replace, std::vector<keptPicture>& released);
  void acceptLocked(LoadResult result);
  void serve(const loadRequest& request);
  void serveRefinement(const loadRequest& request);
  void readNext();
  // Gives each kept picture other than the one shown its fit in the view as it is now
  // (Picture::SetFitted), so that a step to it after the window changed size still shows the
  // final picture at once. Load task only; gives up once the root is cancelled.
  void refitKept();
  static void run(std::shared_ptr<Shared> self);
};

PicturePtr Controller::Shared::keptLocked(std::int64_t index) const {
  for (const keptPicture& k : kept) {
    if (k.index == index) return k.picture;
  }
  return nullptr;
}

void Controller::Shared::keepLocked(std::uint64_t forSession, std::int64_t index,
                                    const PicturePtr& picture, bool replace,
                                    std::vector<keptPicture>& released) {
  if (!picture || forSession != session || state.Count == 0) return;
  if (index < state.Index - 1 || index > state.Index + 1) return;
  for (keptPicture& k : kept) {
    if (k.index != index) continue;
    if (replace) released.push_back({index, std::exchange(k.picture, picture)});
    return;
  }
  kept.push_back({index, picture});
}

void Controller::Shared::acceptLocked(LoadResult result) {
  state.Image = std::move(result.Image);
  state.Err = result.Err;
  state.Loading = false;
  ++state.Revision;
}

// The caller holds mu, and releases the pictures outside it. The put cannot wait: the queue has
// just been emptied, and only this function, always under mu, puts into it.
void Controller::Shared::loadLocked(std::vector<keptPicture>& released) {
  if (cancel) cancel();
  // A read-ahead of the picture now wanted goes on and serves this load.
  if (ahead && (ahead->index != state.Index || ahead->session != session)) ahead->cancel();
  auto [loadCtx, loadCancel] = ctx.NewChild();
  cancel = std::move(loadCancel);
  ++state.Generation;
  ++state.Revision;
  state.Loading = true;
  state.Image.reset();
  state.Err = base::Error();
  state.Probed = {};
  state.Name = reference.Names[static_cast<std::size_t>(state.Index)];
  // Room for the picture to come: only the current index and its neighbours stay.
  std::erase_if(kept, [&](keptPicture& k) {
    if (k.index >= state.Index - 1 && k.index <= state.Index + 1) return false;
    released.push_back(std::move(k));
    return true;
  });
  loadRequest request{.ctx = std::move(loadCtx),
                      .reference = reference,
                      .index = state.Index,
                      .generation = state.Generation,
                      .session = session,
                      .need = {}};
  PicturePtr picture = keptLocked(state.Index);
  if (picture) {
    acceptLocked({std::move(picture), {}});
    request.served = true;
  }
  requests.TryTake();
  requests.TryPut(std::move(request));
  // A picture kept from a smaller view: its refinement takes the place of the request.
  fitViewLocked();
}

void Controller::Shared::refineLocked(PixelSize size, PixelSize need) {
  if (ctx.Cancelled() || state.Count == 0 || !state.Image) return;
  const Picture& shown = *state.Image;
  if (!shown.Reduced() || !shown.Source) return;
  if (size.Width <= shown.Width && size.Height <= shown.Height) return;
  if (refining.generation == state.Generation && size.Width <= refining.size.Width &&
      size.Height <= refining.size.Height) {
    return;
  }
  if (cancel) cancel();
  if (ahead) ahead->cancel();
  auto [refineCtx, refineCancel] = ctx.NewChild();
  cancel = std::move(refineCancel);
  refining = {state.Generation, size};
  loadRequest request{
      .ctx = std::move(refineCtx),
      .reference = reference,
      .index = state.Index,
      .generation = state.Generation,
      .session = session,
      .refine = true,
      .need = LoadNeed{need, shown.Source, {}, known(need) ? shownView() : nullptr}};
  requests.TryTake();
  requests.TryPut(std::move(request));
}

void Controller::Shared::fitViewLocked() {
  if (!state.Image || !known(view)) return;
  const PixelSize need = loadViewLocked();
  refineLocked(picture::FittedSize(fullSize(*state.Image), need), need);
}

void Controller::Shared::serve(const loadRequest& request) {
  if (request.refine) return serveRefinement(request);
  Loader current;
  LoadNeed need;
  {
    std::lock_guard lock(mu);
    if (request.session == session) {
      if (PicturePtr picture = keptLocked(request.index)) {
        if (!request.ctx.Cancelled() && request.generation == state.Generation) {
          acceptLocked({std::move(picture), {}});
          fitViewLocked();
        }
        return;
      }
    }
    current = loader;
    need.View = loadViewLocked();
  }
  need.Shown = shownView();
  // Called on this thread while the loader runs, never with the mutex held.
  need.Probed = [this, generation = request.generation](PixelSize full) {
    std::lock_guard lock(mu);
    if (generation == state.Generation) state.Probed = full;
  };
  // A request exists only once a loader was stored, and a stored loader is never removed;
  // the test keeps a load without one from calling an empty function all the same.
  LoadResult result;
  if (current) result = current(request.ctx, request.reference, request.index, need);

  std::vector<keptPicture> released;  // released after the mutex
  std::lock_guard lock(mu);
  keepLocked(request.session, request.index, whole(result), false, released);
  if (request.ctx.Cancelled() || request.generation != state.Generation) return;
  acceptLocked(std::move(result));
  // The view may have grown while the picture loaded.
  fitViewLocked();
}

void Controller::Shared::serveRefinement(const loadRequest& request) {
  Loader current;
  {
    std::lock_guard lock(mu);
    current = loader;
  }
  LoadResult result;
  if (current) result = current(request.ctx, request.reference, request.index, request.need);

  // Released after the mutex: a larger view picture replaces the kept one, a picture the one
  // shown.
  std::vector<keptPicture> released;
  PicturePtr replaced;
  std::lock_guard lock(mu);
  // A picture for the view takes the place of the smaller one kept; the full resolution is
  // never kept.
  if (known(request.need.View)) {
    keepLocked(request.session, request.index, whole(result), true, released);
  }
  if (request.ctx.Cancelled() || request.generation != state.Generation || !state.Image ||
      !result.Image) {
    return;
  }
  replaced = std::exchange(state.Image, std::move(result.Image));
  ++state.Revision;
}

// Reads the neighbour in the direction of travel, unless a request waits, the session is over,
// there is no such neighbour or it is kept already.
void Controller::Shared::readNext() {
  Loader current;
  pluginhost::ViewerReference ref;
  std::int64_t index = 0;
  std::uint64_t forSession = 0;
  base::CancelContext aheadCtx;
  LoadNeed need;
  {
    std::lock_guard lock(mu);
    if (ctx.Cancelled() || state.Count == 0 || requests.Full() || !loader) return;
    index = state.Index + direction;
    if (index < 0 || index >= state.Count || keptLocked(index)) return;
    base::CancelFunc aheadCancel;
    std::tie(aheadCtx, aheadCancel) = ctx.NewBackgroundChild();
    ahead = readAhead{index, session, std::move(aheadCancel)};
    current = loader;
    ref = reference;
    forSession = session;
    need.View = loadViewLocked();
  }
  need.Shown = shownView();
  // Declared before the lock, so a picture that is not kept is released after the unlock.
  const LoadResult result = current(aheadCtx, ref, index, need);
  std::vector<keptPicture> released;
  std::lock_guard lock(mu);
  ahead.reset();
  keepLocked(forSession, index, whole(result), false, released);
}

void Controller::Shared::refitKept() {
  std::vector<PicturePtr> pictures;
  PixelSize now;
  {
    std::lock_guard lock(mu);
    now = view;
    for (const keptPicture& k : kept) {
      if (k.index != state.Index && k.picture) pictures.push_back(k.picture);
    }
  }
  if (!known(now)) return;
  for (const PicturePtr& p : pictures) {
    if (ctx.Cancelled()) return;
    const PixelSize fit = picture::FittedSize(fullSize(*p), now);
    // A picture its view shows at its own size or larger is drawn as it is.
    if (fit.Width >= p->Width || fit.Height > p->Height) continue;
    if (const PicturePtr f = p->Fitted(); f && f->Width == fit.Width && f->Height == fit.Height) {
      continue;
    }
    std::unique_ptr<Picture> made = picture::Reduce(*p, fit.Width, fit.Height);
    if (!made) continue;
    made->FullWidth = fullSize(*p).Width;
    made->FullHeight = fullSize(*p).Height;
    p->SetFitted(std::move(made));
  }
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
    if (!request->served) {
      self->serve(*request);
      // Before the read-ahead: whoever shows the picture need not wait for its next look.
      if (self->served) self->served();
    }
    if (self->prefetch) self->readNext();
    self->refitKept();
  }
}

Controller::Controller(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

std::unique_ptr<Controller> Controller::NewController(Loader loader, Prefetch prefetch,
                                                      std::function<void()> served) {
  auto s = std::make_shared<Shared>();
  s->prefetch = prefetch == Prefetch::On;
  s->served = std::move(served);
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
  // A replaced loader and the pictures of the last session are released after the mutex: the
  // loader's captures are not ours, and freeing pictures takes time.
  Loader replaced;
  std::vector<keptPicture> released;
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
  ++s_->session;
  s_->direction = 1;
  released = std::move(s_->kept);
  s_->kept.clear();
  s_->loadLocked(released);
  return base::Error();
}

viewer::Snapshot Controller::Snapshot() const {
  std::lock_guard lock(s_->mu);
  return s_->state;
}

void Controller::Dispatch(std::string_view action) {
  std::vector<keptPicture> released;  // released after the mutex
  std::lock_guard lock(s_->mu);
  viewer::Snapshot& st = s_->state;
  if (s_->ctx.Cancelled() || st.Count == 0) return;
  if (action == kActionPrevious) {
    if (st.Index > 0) {
      --st.Index;
      s_->direction = -1;
      s_->loadLocked(released);
    }
  } else if (action == kActionNext) {
    if (st.Index + 1 < st.Count) {
      ++st.Index;
      s_->direction = 1;
      s_->loadLocked(released);
    }
  } else if (action == kActionFirst) {
    if (st.Index > 0) {
      st.Index = 0;
      s_->direction = 1;
      s_->loadLocked(released);
    }
  } else if (action == kActionLast) {
    if (st.Index + 1 < st.Count) {
      st.Index = st.Count - 1;
      s_->direction = -1;
      s_->loadLocked(released);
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

void Controller::SetViewSize(PixelSize view, PixelSize largest) {
  std::lock_guard lock(s_->mu);
  if (view == s_->view && largest == s_->largest) return;
  const bool refit = view != s_->view;
  s_->view = view;
  s_->largest = largest;
  s_->fitViewLocked();
  // The kept pictures are fitted to the new view once the load task is free: a request that
  // waits leads there too.
  if (refit && !s_->requests.Full() && !s_->kept.empty() && !s_->ctx.Cancelled()) {
    s_->requests.TryPut(loadRequest{.ctx = s_->ctx,
                                    .reference = {},
                                    .index = s_->state.Index,
                                    .generation = s_->state.Generation,
                                    .session = s_->session,
                                    .served = true,
                                    .refine = false,
                                    .need = {}});
  }
}

void Controller::LoadFullResolution() {
  std::lock_guard lock(s_->mu);
  if (!s_->state.Image) return;
  s_->refineLocked(fullSize(*s_->state.Image), PixelSize{});
}

void Controller::Clear() {
  viewer::Snapshot fresh;
  std::vector<keptPicture> released;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancel) s_->cancel();
    if (s_->ahead) s_->ahead->cancel();
    fresh.Revision = s_->state.Revision + 1;
    fresh.Generation = s_->state.Generation + 1;
    std::swap(s_->state, fresh);
    s_->reference = pluginhost::ViewerReference();
    ++s_->session;
    std::swap(s_->kept, released);
  }
  // `fresh` now holds the old state; its picture and the kept ones are released here, outside
  // the mutex.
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
