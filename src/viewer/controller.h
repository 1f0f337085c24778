#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "pluginhost/records.h"
#include "viewer/load.h"

namespace viewer {

inline constexpr base::Error kLoaderUnavailable{"picture loader is unavailable"};

inline constexpr std::string_view kActionPrevious = "viewer.previous";
inline constexpr std::string_view kActionNext = "viewer.next";
inline constexpr std::string_view kActionZoomIn = "viewer.zoom.in";
inline constexpr std::string_view kActionZoomOut = "viewer.zoom.out";
inline constexpr std::string_view kActionOriginal = "viewer.original";
inline constexpr std::string_view kActionFit = "viewer.fit";
inline constexpr std::string_view kActionFullscreen = "viewer.fullscreen";
inline constexpr std::string_view kActionEscape = "viewer.escape";
// Beyond the toolbar's actions: the first and the last picture of the selection. Each moves as
// "viewer.previous" and "viewer.next" do (a load, Revision +1 through it), and does nothing
// where the selection already is.
inline constexpr std::string_view kActionFirst = "viewer.first";
inline constexpr std::string_view kActionLast = "viewer.last";

// The viewer state, and the copy of it that callers receive. The picture is shared. Image may
// be replaced within one Generation by a larger version of the same picture (see Controller).
struct Snapshot {
  std::uint64_t Revision = 0;
  std::uint64_t Generation = 0;
  std::int64_t Index = 0;
  std::int64_t Count = 0;
  std::string Name;
  bool Loading = false;
  bool Fit = false;
  bool Fullscreen = false;
  double Zoom = 0.0;
  PicturePtr Image;
  base::Error Err;
  // The full upright size of the picture loading, as soon as its header is probed: a window
  // takes its shape from it before the pixels come. Zero until then; raises no counter.
  PixelSize Probed;
};

// Whether the load task reads the next picture ahead while the user looks at the current one.
// The running system always does; turning it off is for measuring what it saves.
enum class Prefetch { On, Off };

// The state of one viewing session and its background loading. Every public operation is
// called from the UI thread; the load task is the controller's own thread. Only the newest
// load counts: scheduling a load cancels the previous one's context, replaces a request the
// task has not taken yet, and raises Generation; a result is stored only if its context is
// still live and its Generation still current.
//
// Pictures at the size the view needs: the window tells the size of its view in device pixels
// and of the largest view it may take on its screen (SetViewSize), and every load asks the
// loader for the picture fitted into the largest (a reduction of the full picture, or the full
// picture when it fits or no size is known yet), with its fit in the view made beside it. So the
// picture is decoded once, whether the window keeps its size, is maximised, goes full screen or
// is resized within its screen; only zooming in past it loads more. The loader is asked with
// the sizes at the moment the load task starts the load, the view's again once the picture is
// made.
//
// Refinement: the picture of the current Generation may be replaced by a larger version of
// itself, without a new Generation: by its full resolution when the window needs more pixels
// than the shown reduction holds (LoadFullResolution), or by a larger view picture when the
// largest view grew beyond the shown one (SetViewSize, or a picture kept or loaded for a smaller
// view). It is loaded from the content the shown reduction kept, so the entry is never read again.
// Such a load is scheduled like any other (under a new child of the root context, cancelling the
// previous load's context, whose load has ended, and the read-ahead, which starts again after
// it), but it raises neither counter and leaves Loading off: the shown picture stays until the
// larger one is accepted, which replaces Image and raises Revision by one. Its result is dropped
// like any stale one (its context cancelled, or another Generation current), and one that
// fails leaves the shown picture and Err as they are. Each Generation refines a picture to a
// given size at most once, whether that succeeded or not. A reader that keeps what it shows
// must therefore compare the picture itself, not only Generation.
//
// Pictures kept: the view pictures of the current index and its two neighbours (never more than
// three, the one being decoded included); a full-resolution picture loaded on demand is only
// ever the current Image, and goes when the user moves away. A larger view picture takes its
// index's place. A load of a kept picture still raises Generation and shows Loading, and its
// result is accepted at once in the same call, so a step back shows the picture without waiting
// for the load task.
//
// Reading ahead: once the load task has served the newest request and no other waits, it loads
// the neighbour in the direction of travel (the next one after an open or "viewer.next", the
// previous one after "viewer.previous") under a background child of the root context, and
// keeps the picture. A load scheduled for the index being read ahead lets that work go on and
// is served from its picture when it ends; a load of any other index, a refinement, Clear and
// Close cancel it. Its result never touches the visible state by itself.
//
// Locking: one mutex guards the state, the session's reference, the view size, the current
// load's cancel operation, the loader, the kept pictures, the refinement's and the read-ahead's
// bookkeeping. It is never held while the loader runs and never waits for the load task; under
// it the controller only creates and cancels contexts and swaps the one request in the
// capacity-one queue. The root context, the queue, the done signal and the prefetch switch are
// set before the task starts and used without the mutex.
//
// Lifetime: all of the above lives in one heap object (Shared) held by std::shared_ptr by both
// the Controller and its load task, which runs on a detached std::thread. Destroying the
// Controller calls Close and drops its reference without waiting, so a loader that is still
// waiting for the host keeps the shared object alive until it returns; the task then sees the
// root cancelled and fires `Done`. Whichever of the two lets go last frees the object. The
// task touches only that object, the done signal (shared the same way, so waiters outlive the
// controller), the loader's own captures and the `served` callback's; it uses nothing of static
// storage duration that is destroyed at exit (the kept pixel block is never destroyed), so a task
// still blocked in a loader at process exit does not touch destroyed globals.
class Controller {
 public:
  // `served`, when given, is called on the load task (never with the mutex held) each time a
  // load the task served has ended, its result taken or dropped: a window can look at once
  // instead of at its next refresh. It may take a Snapshot; it must not close the controller.
  static std::unique_ptr<Controller> NewController(Loader loader, Prefetch prefetch = Prefetch::On,
                                                   std::function<void()> served = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Error OpenWithLoader(const pluginhost::ViewerReference& ref, Loader loader);
  viewer::Snapshot Snapshot() const;
  void Dispatch(std::string_view action);
  void SetFittedZoom(double scale);
  // The size of the window's view in device pixels (a side below 1: not known, full
  // resolution), and of the largest view the window may take on its screen (full screen; not
  // known: the view itself). Later loads fit their pictures into the largest, and come with
  // their fit in the view as well (Picture::Fitted); a largest view grown beyond the shown
  // picture has it refined. Raises no counter.
  void SetViewSize(PixelSize view, PixelSize largest = {});
  // The shown picture is a reduction and the window's scale needs more pixels than it holds:
  // refines it to full resolution. Raises no counter; does nothing without a session or a
  // picture, after Close, or for a picture at full resolution.
  void LoadFullResolution();
  void Clear();
  void Close();
  base::SignalView Done() const;

 private:
  struct Shared;
  explicit Controller(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> s_;
};

}  // namespace viewer
