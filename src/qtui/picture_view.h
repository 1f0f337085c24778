#pragma once

#include <QGraphicsView>
#include <QPoint>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "picture/picture.h"
#include "qtui/actions.h"
#include "viewer/controller.h"

namespace qtui {

class PictureItem;
class Player;

// The picture view: a graphics view whose scene holds the picture on show, placed, turned and
// scaled as the controller's snapshot and the user say.
//
// The scene is in full-picture pixels, a reduced picture stretched over the place of the full
// one, so zoom, fit and the status line mean the same whatever the picture holds. Zoomed in past
// what a reduction holds, the view asks the controller for the full resolution, and shows the
// reduction meanwhile. The view tells the controller its size in device pixels (the viewport
// without scroll bars, times the device-pixel ratio) when a session starts, when it is resized
// and when another picture comes, turned otherwise. A picture may be turned in quarter turns and
// mirrored on screen: per index, for the session only, as the transform of the picture's item
// (the scene holds the turned picture), so fit, 100 % and the size asked of the loader see it as
// shown.
//
// Zooming keeps a point where it is on screen: the point under the pointer for the wheel, the
// middle of the view for every other way; a new picture at a kept zoom comes centred. The
// pointer is an open hand only when there is something to drag (the picture larger than the view
// in some direction), and an arrow otherwise.
//
// The wheel zooms instead of scrolling (with or without Ctrl), a double click asks for full
// screen, the right button for the menu. Left and Right reach the view only when their actions
// are disabled, at the ends of the selection, and ask for a step that says there is none.
//
// The view is a neutral dark grey, one solid colour that transparent pictures show over (its
// viewport's Base colour, kViewBackground; full screen lays black over it as the background
// brush). An enlargement by fit is drawn smooth; only the user's own zoom shows squares.
//
// Contract: UI thread only. The scene is the view's child; the view borrows the controller,
// whose owner outlives the view, and asks nothing of it while it has none.
inline constexpr unsigned kViewBackground = 0xff303030;

class PictureView : public QGraphicsView {
  Q_OBJECT

 public:
  explicit PictureView(QWidget* parent);

  void SetController(viewer::Controller* controller);
  // A fresh session: no picture, no turns; the controller is told the view's size.
  void StartSession();
  // The session is over: the view is as in a fresh window, not at the last picture's zoom and
  // area, which would show as scroll bars around the empty view while the next one loads.
  void EndSession();

  // Shows the snapshot's picture unless it is on show already; none for a snapshot without
  // one. False when Qt cannot hold the picture: the scene is then empty.
  bool Show(const viewer::Snapshot& s);
  // Whether the picture is the one in the scene.
  bool Showing(const picture::PicturePtr& picture) const;
  // Whether the picture in the scene is an animation not yet shown through once.
  bool PlayingFirstPass() const;
  // The player of the animation in the scene; null for none.
  Player* Animation() const;
  // Fit, or the zoom of the snapshot.
  void Arrange(const viewer::Snapshot& s);
  // Fits the picture on show into the view when the controller says to, and tells the
  // controller the scale.
  void Fit();
  // Tells the controller the size the picture at `index` is shown at, if it was told for
  // another index.
  void FollowIndex(std::int64_t index);
  // Turns the current picture by quarter turns to the right, or mirrors it. Whether a picture
  // on show was turned, which changes its scale on screen.
  bool Turn(int quarters, bool mirror);
  // How the user turned the current picture: quarter turns to the right, then whether mirrored
  // left to right.
  std::pair<int, bool> TurnOfCurrent() const;
  // A page of scrolling, read as a document is: down a column, then from the top of the next
  // one to the right (backwards: up, then from the bottom of the one to the left). False when
  // there is no page to go to: the whole picture is in the view, or read to its end (start).
  bool ScrollPage(int direction);
  // Hides the pointer over the view (full screen, once it rested), or shows it again in the
  // shape that says what a drag does.
  void HidePointer(bool hidden);
  // Whether fit may enlarge a picture smaller than the view; when not, such a picture is shown
  // at 100 %, centred. Refits the picture on show.
  void EnlargeSmallPictures(bool on);

 Q_SIGNALS:
  void Requested(qtui::Command command);
  void MenuRequested(QPoint globalPosition);
  // After a resize: the picture fitted anew, before the controller is told the new size.
  void Refitted();
  // After a resize, once the controller is told the new size.
  void Resized();
  void PointerMoved();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // How the user turned a picture: quarter turns to the right, then mirrored left to right.
  struct turn {
    int quarters = 0;
    bool mirrored = false;
  };
  turn turnOf(std::int64_t index) const;
  bool showPicture(const picture::PicturePtr& picture, std::int64_t index, bool inPart);
  // The item of the picture on show; null while there is none.
  PictureItem* item() const;
  void placeItem(const viewer::Snapshot& s);
  void reportViewSize();
  double deviceScale() const;
  // Sets the view's scale, keeping the point at `fixed` (viewport pixels) where it is.
  void zoomAbout(qreal perLogical, QPointF fixed);
  void updatePointer();

  QGraphicsScene* scene_;
  viewer::Controller* controller_ = nullptr;
  std::uint64_t generation_ = 0;
  // The picture in the scene; a picture of the same Generation may replace it (a larger version
  // of it), so Show compares the picture too. Not kept alive by the view.
  std::weak_ptr<const picture::Picture> shown_;
  bool fitting_ = false;
  // The session's turned pictures by index; pictures not turned have no entry.
  std::map<std::int64_t, turn> turns_;
  // The index whose turn the controller was told the view's size for.
  std::int64_t reportedIndex_ = -1;
  // A picture came, or turned, since the scale was last set: it is centred at the next one.
  bool centre_ = false;
  // Where the wheel turned, while the zoom it asked for is under way.
  std::optional<QPointF> wheelAt_;
  bool pointerHidden_ = false;
  bool dragging_ = false;
  bool enlarge_ = true;
};

}  // namespace qtui
