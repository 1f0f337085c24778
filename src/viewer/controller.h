#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "pluginhost/records.h"
#include "viewer/picture.h"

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

// The viewer state, and the copy of it that callers receive. The picture is shared.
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
};

// The state of one viewing session and its background loading. Every public operation is
// called from the UI thread; the load task is the controller's own thread.
class Controller {
 public:
  static std::unique_ptr<Controller> NewController(Loader loader);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Error OpenWithLoader(const pluginhost::ViewerReference& ref, Loader loader);
  viewer::Snapshot Snapshot() const;
  void Dispatch(std::string_view action);
  void SetFittedZoom(double scale);
  void Clear();
  void Close();
  base::SignalView Done() const;

 private:
  struct Shared;
  explicit Controller(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> s_;
};

}  // namespace viewer
