#pragma once

// Showing the pictures without a display: the plug-in runs on a private X server (Xvfb), and
// a second thread of the host plays the user. It steps through the pictures with Right and
// saves each one as the window shows it once its picture has settled.
//
// When a picture has settled is told by the window alone, as a user tells it: the host holds
// back the bytes of each picture until the window has shown that picture's loading state, so
// that state is known, and the picture has settled once the window differs from it and holds
// still. It has loaded when the status line got shorter (it loses its " — Loading…"); a failure
// puts a longer text in its place (and says so in the view).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "xserver.h"

namespace host {

// Which content reads the host may answer now. The protocol thread asks before each reply
// (`Pass`); the screenshot thread lets the entries through one by one (`Allow`). Thread-safe:
// one mutex guards the state, and each side waits on its own condition.
class ReadGate {
 public:
  // Protocol thread: notes that a read of `entry` (-1: none of ours) waits, and returns once
  // the entry is let through. Reads that name no entry pass at once.
  void Pass(std::int64_t entry);
  // Screenshot thread: lets the reads of the entries up to `entry` through.
  void Allow(std::int64_t entry);
  // Lets every read through from now on.
  void Open();
  // Screenshot thread: the lowest entry not below `entry` whose read waits, once there is one;
  // none at the deadline or once the action is over.
  std::optional<std::int64_t> WaitForRead(std::int64_t entry, Duration deadline);
  // Protocol thread: the action is over (answered, or the plug-in is gone); no read will come.
  void Finish();
  bool Finished();

 private:
  std::mutex mu_;
  std::condition_variable passed_;   // the protocol thread waits here
  std::condition_variable waiting_;  // the screenshot thread waits here
  std::int64_t allowed_ = -1;
  std::int64_t waitingEntry_ = -1;  // the entry whose read waits; -1 when none does
  bool open_ = false;
  bool finished_ = false;
};

// One picture as it was saved.
struct Screenshot {
  std::filesystem::path file;
  bool shown = false;  // the picture came into the view
};

// Plays the user of one open action on `x`: finds the window, lets each picture's bytes
// through `gate` once its loading state is on screen, saves the window (with its frame, under
// a window manager) as `folder`/NN-name.png once the picture has settled, steps on with Right
// and finally closes the window. When the window does not show up or stops answering, it opens
// the gate and calls `giveUp` (which stops the plug-in). Runs on a thread of its own; `x` is used
// by this thread only.
std::vector<Screenshot> ShowEach(XServer& x, ReadGate& gate, const std::vector<std::string>& names,
                                 const std::filesystem::path& folder,
                                 const std::function<void()>& giveUp);

}  // namespace host
