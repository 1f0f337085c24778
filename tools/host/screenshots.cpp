#include "screenshots.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace host {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitleSuffix = " \u2014 Picture Viewer";
// A large picture takes seconds to decode on a slow machine.
constexpr Duration kSettleDeadline = 60s;
// The window holds still over this many captures in a row, 40 ms apart (the window redraws
// every 20 ms while anything changes).
constexpr int kStillCaptures = 3;
constexpr auto kCaptureInterval = 40ms;
// The size grip at the right end of the status bar, left out when looking for its text.
constexpr int kSizeGripColumns = 20;
// How far up from the bottom the view's frame may lie.
constexpr int kMaxStatusBarRows = 80;
// Wider than any blank within the status line's text (between words, around its dashes).
constexpr int kMaxGapInText = 40;

bool same(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

bool sameColour(const std::uint8_t* a, const std::uint8_t* b) {
  return std::equal(a, a + 3, b);
}

// Where the status bar of a window capture lies: from the row below the view's frame (the
// lowest row that a line runs across) down to the bottom, in the colour of the bottom left
// corner. `textEnd` is the right end of the status line's text, -1 when it shows none; `top` is
// 0 when no frame was found. The status line is the first run of text from the left: the size at
// the right end of the bar lies further off than any gap within the line.
struct statusBar {
  int top = 0;
  int textEnd = -1;
};

statusBar findStatusBar(const Image& w) {
  statusBar bar;
  const std::uint8_t* background = w.at(0, w.height - 1);
  const int columns = std::max(0, w.width - kSizeGripColumns);
  auto ink = [&](int x, int y) { return !sameColour(background, w.at(x, y)); };
  for (int y = w.height - 1; y >= std::max(0, w.height - kMaxStatusBarRows); --y) {
    int count = 0;
    for (int x = 0; x < columns; ++x)
      count += ink(x, y);
    if (count > columns * 9 / 10) {
      bar.top = y + 1;
      break;
    }
  }
  if (bar.top == 0) return bar;
  int gap = 0;
  for (int x = 0; x < columns; ++x) {
    bool inked = false;
    for (int y = bar.top; y < w.height && !inked; ++y)
      inked = ink(x, y);
    if (inked) {
      bar.textEnd = x;
      gap = 0;
    } else if (bar.textEnd >= 0 && ++gap > kMaxGapInText) {
      break;
    }
  }
  return bar;
}

// Whether the window shows a picture that it did not show while the picture was loading. The
// status line tells it, as the view cannot (a blank or clear picture looks like no picture, and a
// picture that cannot be shown is said so in the view): a loaded picture ends the line after its
// zoom, where loading ends it with " — Loading…" and a failure with a longer text.
bool pictureCameIn(const Image& loading, const Image& settled) {
  const statusBar before = findStatusBar(loading), after = findStatusBar(settled);
  if (before.top == 0 || before.top != after.top || loading.width != settled.width) return false;
  return after.textEnd < before.textEnd;
}

std::string numbered(std::size_t index, std::size_t count, const std::string& name) {
  std::string number = std::to_string(index + 1);
  const std::size_t digits = std::max<std::size_t>(2, std::to_string(count).size());
  number.insert(0, digits - std::min(digits, number.size()), '0');
  return number + "-" + name + ".png";
}

// The window once it holds still and differs from `from` (when given); none at the deadline
// or once the action is over.
std::optional<Image> still(XServer& x, ReadGate& gate, unsigned long window,
                           const std::optional<Image>& from, Duration deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  std::optional<Image> last;
  int count = 0;
  while (Clock::now() < until && !gate.Finished()) {
    std::optional<Image> now = x.Capture(window);
    if (now && !(from && same(*from, *now))) {
      count = last && same(*last, *now) ? count + 1 : 1;
      last = std::move(now);
      if (count >= kStillCaptures) return last;
    } else {
      count = 0;
      last.reset();
    }
    std::this_thread::sleep_for(kCaptureInterval);
  }
  return std::nullopt;
}

}  // namespace

void ReadGate::Pass(std::int64_t entry) {
  if (entry < 0) return;
  std::unique_lock lock(mu_);
  waitingEntry_ = entry;
  waiting_.notify_all();
  passed_.wait(lock, [&] { return open_ || entry <= allowed_; });
  waitingEntry_ = -1;
}

void ReadGate::Allow(std::int64_t entry) {
  std::lock_guard lock(mu_);
  allowed_ = std::max(allowed_, entry);
  passed_.notify_all();
}

void ReadGate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  passed_.notify_all();
}

std::optional<std::int64_t> ReadGate::WaitForRead(std::int64_t entry, Duration deadline) {
  std::unique_lock lock(mu_);
  waiting_.wait_for(lock, deadline, [&] { return finished_ || waitingEntry_ >= entry; });
  if (waitingEntry_ < entry) return std::nullopt;
  return waitingEntry_;
}

void ReadGate::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  waiting_.notify_all();
}

bool ReadGate::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

std::vector<Screenshot> ShowEach(XServer& x, ReadGate& gate, const std::vector<std::string>& names,
                                 const std::filesystem::path& folder,
                                 const std::function<void()>& giveUp) {
  std::vector<Screenshot> shots;
  unsigned long window = 0;
  auto stop = [&] {
    gate.Open();
    if (window) {
      x.RequestClose(window);
    } else {
      giveUp();
    }
    return shots;
  };

  std::optional<Image> previous;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string title = names[i] + kTitleSuffix;
    const auto index = static_cast<std::int64_t>(i);
    // The window shows this picture: its title names it, and after a step the window is no
    // longer the last picture's (two pictures may have the same name).
    if (i == 0) {
      if (!WaitUntil([&] { return gate.Finished() || (window = x.FindWindow(title)) != 0; },
                     kStartDeadline) ||
          !window) {
        return stop();
      }
    } else {
      if (!x.PressKey(window, "Right")) return stop();
      if (!WaitUntil(
              [&] {
                if (gate.Finished()) return true;
                std::optional<Image> now = x.Capture(window);
                return x.Title(window) == title && now && !same(*now, *previous);
              },
              kStepDeadline) ||
          gate.Finished()) {
        return stop();
      }
    }

    // Its bytes are held back until its loading state is on screen. A plug-in that reads
    // none of them (or goes on to the next picture) has shown its outcome already.
    const std::optional<std::int64_t> read = gate.WaitForRead(index, kStepDeadline);
    std::optional<Image> loading = still(x, gate, window, std::nullopt, kStepDeadline);
    if (!loading) return stop();
    std::optional<Image> settled = loading;
    if (read == index) {
      gate.Allow(index);
      settled = still(x, gate, window, loading, kSettleDeadline);
    }
    // A window that never settles is saved as it is, as a picture that did not load.
    const bool didSettle = settled.has_value();
    if (!settled) settled = x.Capture(window);
    if (!settled) return stop();

    Screenshot shot;
    shot.file = folder / numbered(i, names.size(), names[i]);
    shot.shown = read == index && didSettle && pictureCameIn(*loading, *settled);
    // Saved with its frame, as a desktop shows the window.
    std::optional<Image> framed = x.CaptureFrame(window);
    (framed ? *framed : *settled).Save(shot.file.string());
    shots.push_back(shot);
    previous = std::move(settled);
  }
  gate.Open();
  x.RequestClose(window);
  return shots;
}

}  // namespace host
