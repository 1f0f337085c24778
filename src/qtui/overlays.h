#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <string_view>

#include "viewer/controller.h"

class QAbstractScrollArea;
class QLabel;
class QTimer;

namespace qtui {

// What the window says while a picture is on its way: the busy mark's text, and the end of the
// status line.
inline constexpr char kLoadingMark[] = "Loading\u2026";

// Where the message goes: in the middle of an empty view, or at the bottom of one that shows
// part of a picture, over where a damaged picture's missing rows usually are.
enum class MessagePlace { Middle, Bottom };

// What the view says over the picture, in words: why the picture cannot be shown (the message,
// in the middle), that a slow one is coming (the busy mark, in the middle, once the picture kept
// the user waiting), and that a step went past the first or the last picture (the hint, at the
// bottom, for a moment).
//
// Contract: UI thread only. A child of the view, as are its labels (of the view, not of the
// viewport, which scrolling would move) and its timers. `stillLoading` tells whether the
// picture of a Generation is still on its way when the busy mark is due.
class ViewOverlays : public QObject {
 public:
  ViewOverlays(QAbstractScrollArea* view, std::function<bool(std::uint64_t)> stillLoading);

  // Shows why the snapshot's picture cannot be shown; hides the message for an empty text.
  void ShowMessage(const viewer::Snapshot& s, std::string_view error,
                   MessagePlace place = MessagePlace::Middle);
  // Times the snapshot's loading from its own start, or takes the busy mark away.
  void NoteBusy(const viewer::Snapshot& s);
  void ShowHint(const char* text);
  // Places each where it belongs in the view as it is now.
  void Place();
  // Hides all three and stops their timers.
  void Clear();

 private:
  QLabel* label(const char* name);
  QTimer* oneShot(const char* name, int ms);

  QAbstractScrollArea* view_;
  std::function<bool(std::uint64_t)> stillLoading_;
  QLabel* message_;
  QLabel* busy_;
  QLabel* hint_;
  QTimer* busyTimer_;
  QTimer* hintTimer_;
  // The Generation whose loading the busy timer counts for.
  std::uint64_t busyGeneration_ = 0;
  MessagePlace messagePlace_ = MessagePlace::Middle;
};

}  // namespace qtui
