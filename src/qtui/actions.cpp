#include "qtui/actions.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QMenu>
#include <QString>
#include <QToolBar>
#include <QWidget>

#include <initializer_list>
#include <map>
#include <vector>

#include "qtui/names.h"

namespace qtui {

namespace {

// One action of the window: what it does, its text, its keys (the first is the one shown), its
// place on the toolbar (from 1; 0: not there), its group in the context menu (0: not there;
// the groups follow one another in the table's order, divided by separators) and its object
// name (null: none); and the freedesktop name of its icon (null: none).
struct actionRow {
  Command command;
  const char* text;
  QList<QKeySequence> keys;
  int toolbarPlace;
  int menuGroup;
  const char* name;
  const char* icon = nullptr;
};

// Where the desktop names no icon theme (a bare X server, a window manager alone), or its theme
// lacks an icon, Qt looks in the fallback theme: the one Debian's desktops share.
constexpr char kFallbackIconTheme[] = "Adwaita";

// The desktop's icon of that name; none where no theme has it, and the action shows its text
// alone.
QIcon themeIcon(const char* name) {
  const QString fallback = QIcon::fallbackThemeName();
  if (fallback.isEmpty() || fallback == "hicolor") QIcon::setFallbackThemeName(kFallbackIconTheme);
  return QIcon::fromTheme(name);
}

// The keys, then the desktop's own for `standards`.
QList<QKeySequence> withDesktop(QList<QKeySequence> keys,
                                std::initializer_list<QKeySequence::StandardKey> standards) {
  for (QKeySequence::StandardKey standard : standards) {
    keys << QKeySequence::keyBindings(standard);
  }
  return keys;
}

// Each key once, the first one first: a key given twice to one action would be ambiguous.
QList<QKeySequence> once(const QList<QKeySequence>& keys) {
  QList<QKeySequence> distinct;
  for (const QKeySequence& key : keys) {
    if (!distinct.contains(key)) distinct << key;
  }
  return distinct;
}

// Every action of the window, in the order of the context menu.
std::vector<actionRow> actionTable() {
  using K = QKeySequence;
  using S = QKeySequence::StandardKey;
  // Beyond the key each shows, those people expect for zooming and fitting.
  const QList<K> zoomIn =
      withDesktop({K(Qt::Key_Plus), K(Qt::Key_Equal), K(Qt::CTRL | Qt::Key_Equal)}, {S::ZoomIn});
  const QList<K> zoomOut = withDesktop({K(Qt::Key_Minus)}, {S::ZoomOut});
  const QList<K> fit{K(Qt::Key_F), K(Qt::CTRL | Qt::Key_0)};
  const QList<K> rotateLeft{K(Qt::CTRL | Qt::Key_L), K(Qt::Key_BracketLeft)};
  const QList<K> rotateRight{K(Qt::CTRL | Qt::Key_R), K(Qt::Key_BracketRight)};
  // Closing by key is closing the window, as the window manager's button does: Ctrl+W and
  // Ctrl+Q on every desktop, and whatever else the desktop's own scheme says.
  const QList<K> close =
      withDesktop({K(Qt::CTRL | Qt::Key_W), K(Qt::CTRL | Qt::Key_Q)}, {S::Close, S::Quit});
  // Space and the page keys read a large picture on as a document, and step otherwise.
  const QList<K> forward{K(Qt::Key_Space), K(Qt::Key_PageDown)};
  const QList<K> back{K(Qt::Key_Backspace), K(Qt::Key_PageUp)};
  // command, text, keys, toolbar place, menu group, object name, icon
  return {
      {Command::Previous, "Previous", {K(Qt::Key_Left)}, 1, 1, kPreviousAction, "go-previous"},
      {Command::Next, "Next", {K(Qt::Key_Right)}, 2, 1, kNextAction, "go-next"},
      {Command::ZoomIn, "Zoom in", zoomIn, 4, 2, kZoomInAction, "zoom-in"},
      {Command::ZoomOut, "Zoom out", zoomOut, 3, 2, kZoomOutAction, "zoom-out"},
      {Command::Original, "100 %", {K(Qt::Key_1)}, 5, 2, kOriginalAction, "zoom-original"},
      {Command::Fit, "Fit to window", fit, 6, 2, kFitAction, "zoom-fit-best"},
      {Command::RotateLeft, "Rotate left", rotateLeft, 0, 3, nullptr},
      {Command::RotateRight, "Rotate right", rotateRight, 0, 3, nullptr},
      {Command::Mirror, "Flip horizontally", {K(Qt::Key_H)}, 0, 3, nullptr},
      {Command::Fullscreen,
       "Fullscreen",
       {K(Qt::Key_F11)},
       7,
       4,
       kFullscreenAction,
       "view-fullscreen"},
      {Command::Slideshow,
       "Slideshow",
       {K(Qt::Key_S)},
       0,
       4,
       kSlideshowAction,
       "media-playback-start"},
      {Command::Pause, "Pause animation", {K(Qt::Key_P)}, 0, 4, kPauseAction},
      {Command::Details, "Details", {K(Qt::Key_I)}, 0, 5, kDetailsAction, "document-properties"},
      {Command::Copy, "Copy", withDesktop({K(Qt::CTRL | Qt::Key_C)}, {S::Copy}), 0, 5, kCopyAction,
       "edit-copy"},
      {Command::Close, "Close", close, 0, 6, nullptr},
      // Keys alone: in neither the toolbar nor the menu.
      {Command::LeaveFullscreen, "Leave fullscreen", {K(Qt::Key_Escape)}, 0, 0, nullptr},
      {Command::First, "First picture", {K(Qt::Key_Home)}, 0, 0, nullptr},
      {Command::Last, "Last picture", {K(Qt::Key_End)}, 0, 0, nullptr},
      {Command::ForwardOrScroll, "Next or scroll down", forward, 0, 0, nullptr},
      {Command::BackOrScroll, "Previous or scroll up", back, 0, 0, nullptr},
      {Command::FrameBack, "Frame back", {K(Qt::Key_Comma)}, 0, 0, nullptr},
      {Command::FrameForward, "Frame forward", {K(Qt::Key_Period)}, 0, 0, nullptr},
  };
}

}  // namespace

ActionSet BuildActions(QWidget* owner, QToolBar* controls, QMenu* menu,
                       const std::function<void(Command)>& run) {
  ActionSet actions{};
  std::map<int, QAction*> toolbar;
  int group = 0;
  for (const actionRow& row : actionTable()) {
    auto* a = new QAction(row.text, owner);
    if (row.name) a->setObjectName(row.name);
    if (row.icon) a->setIcon(themeIcon(row.icon));
    a->setShortcuts(once(row.keys));
    a->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(a, &QAction::triggered, owner, [run, command = row.command] { run(command); });
    owner->addAction(a);
    if (row.toolbarPlace > 0) {
      a->setToolTip(QString("%1 (%2)").arg(row.text, a->shortcut().toString()));
      toolbar.emplace(row.toolbarPlace, a);
    }
    if (row.menuGroup > 0) {
      if (group != 0 && row.menuGroup != group) menu->addSeparator();
      group = row.menuGroup;
      a->setShortcutVisibleInContextMenu(true);
      menu->addAction(a);
    }
    actions[static_cast<std::size_t>(row.command)] = a;
  }
  for (const auto& [place, a] : toolbar) {
    controls->addAction(a);
  }
  return actions;
}

}  // namespace qtui
