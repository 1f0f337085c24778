#pragma once

#include <string_view>

#include "viewer/controller.h"

// The object names of the window's parts: the tests, the benchmarks and the application shell
// find the parts by them, so they are part of the window's interface.
namespace qtui {

inline constexpr char kWindowName[] = "lumascope.window";
inline constexpr char kViewName[] = "lumascope.image";
inline constexpr char kControlsName[] = "lumascope.controls";
inline constexpr char kMenuName[] = "lumascope.menu";
// The status bar: the status line, and the picture's size at its right.
inline constexpr char kStatusName[] = "lumascope.status";
inline constexpr char kSizeName[] = "lumascope.size";
// Over the view: why the picture cannot be shown, that it is still coming, that a step went
// past an end; and the timers that show the second and hide the third.
inline constexpr char kMessageName[] = "lumascope.message";
inline constexpr char kBusyName[] = "lumascope.busy";
inline constexpr char kHintName[] = "lumascope.hint";
inline constexpr char kBusyTimerName[] = "lumascope.busytimer";
inline constexpr char kHintTimerName[] = "lumascope.hinttimer";
// The context menu's switch for whether fit enlarges pictures smaller than the view.
inline constexpr char kEnlargeAction[] = "lumascope.enlarge";
// The slideshow: the action that starts and stops it, and in the context menu its settings: the
// submenu of intervals (its menu action's name) and the switch for showing it in full screen.
inline constexpr char kSlideshowAction[] = "lumascope.slideshow";
inline constexpr char kSlideshowIntervalMenu[] = "lumascope.slideshow.interval";
inline constexpr char kSlideshowFullScreenAction[] = "lumascope.slideshow.fullscreen";
// Holds an animation, or lets it go on.
inline constexpr char kPauseAction[] = "lumascope.pause";
// Copies the picture on show to the clipboard.
inline constexpr char kCopyAction[] = "lumascope.copy";
// The side panel of the picture's details, the action that shows and hides it, its histogram,
// and the value of each of its lines (a line the picture has no value for is hidden).
inline constexpr char kDetailsName[] = "lumascope.details";
inline constexpr char kDetailsAction[] = "lumascope.details.toggle";
inline constexpr char kHistogramName[] = "lumascope.details.histogram";
inline constexpr char kDetailsFileName[] = "lumascope.details.file";
inline constexpr char kDetailsBytes[] = "lumascope.details.bytes";
inline constexpr char kDetailsPixels[] = "lumascope.details.pixels";
inline constexpr char kDetailsFormat[] = "lumascope.details.format";
inline constexpr char kDetailsDepth[] = "lumascope.details.depth";
inline constexpr char kDetailsAlpha[] = "lumascope.details.alpha";
inline constexpr char kDetailsProfile[] = "lumascope.details.profile";
inline constexpr char kDetailsTransfer[] = "lumascope.details.transfer";
inline constexpr char kDetailsTaken[] = "lumascope.details.taken";
inline constexpr char kDetailsMake[] = "lumascope.details.make";
inline constexpr char kDetailsModel[] = "lumascope.details.model";
inline constexpr char kDetailsLens[] = "lumascope.details.lens";
inline constexpr char kDetailsFocalLength[] = "lumascope.details.focallength";
inline constexpr char kDetailsAperture[] = "lumascope.details.aperture";
inline constexpr char kDetailsExposure[] = "lumascope.details.exposure";
inline constexpr char kDetailsIso[] = "lumascope.details.iso";
inline constexpr char kDetailsFlash[] = "lumascope.details.flash";
inline constexpr char kDetailsPosition[] = "lumascope.details.position";
inline constexpr char kDetailsOrientation[] = "lumascope.details.orientation";
inline constexpr char kDetailsSoftware[] = "lumascope.details.software";
// Full screen's timer that hides the pointer once it rests.
inline constexpr char kPointerTimerName[] = "lumascope.pointer";

// An action the controller knows is named as the controller names it, so that its name says
// what it dispatches. Those names are literals: their data is a C string, as Qt's names are.
inline constexpr const char* kPreviousAction = viewer::kActionPrevious.data();
inline constexpr const char* kNextAction = viewer::kActionNext.data();
inline constexpr const char* kZoomOutAction = viewer::kActionZoomOut.data();
inline constexpr const char* kZoomInAction = viewer::kActionZoomIn.data();
inline constexpr const char* kOriginalAction = viewer::kActionOriginal.data();
inline constexpr const char* kFitAction = viewer::kActionFit.data();
inline constexpr const char* kFullscreenAction = viewer::kActionFullscreen.data();

namespace detail {
// A name that is not a whole literal has no null at its end: reading there finds another
// character, or is no constant expression, and the static_assert below fails either way.
consteval bool endsInNull(std::string_view name) {
  return name.data()[name.size()] == '\0';
}
}  // namespace detail

static_assert(detail::endsInNull(viewer::kActionPrevious) &&
              detail::endsInNull(viewer::kActionNext) &&
              detail::endsInNull(viewer::kActionZoomOut) &&
              detail::endsInNull(viewer::kActionZoomIn) &&
              detail::endsInNull(viewer::kActionOriginal) &&
              detail::endsInNull(viewer::kActionFit) &&
              detail::endsInNull(viewer::kActionFullscreen));

}  // namespace qtui
