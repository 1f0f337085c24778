#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// What the window remembers of the user's habits from one session, and one plug-in process, to
// the next: whether fit enlarges small pictures, and the window's place. Kept with QSettings
// under the organisation and application "lumascope" (on Linux ~/.config/lumascope/
// lumascope.conf, or under $XDG_CONFIG_HOME). UI thread only; every call reads or writes the
// settings at once, so that a second plug-in process sees what the first left.
namespace qtui {

inline constexpr char kSettingsOrganisation[] = "lumascope";
inline constexpr char kSettingsApplication[] = "lumascope";

// Whether fit may enlarge a picture smaller than the view; on unless the user turned it off.
bool EnlargesSmallPictures();
void SetEnlargesSmallPictures(bool on);

// How many seconds a slideshow shows each picture: 1 to 60, 4 unless the user chose otherwise.
int SlideshowSeconds();
void SetSlideshowSeconds(int seconds);
// Whether a slideshow runs in full screen; on unless the user turned it off.
bool SlideshowInFullScreen();
void SetSlideshowInFullScreen(bool on);

// Whether the user wants the side panel of the picture's details shown; off unless the user
// opened it. Full screen and a slideshow hide the panel for their time and leave this as it is.
bool DetailsShown();
void SetDetailsShown(bool on);

// Places the hidden `window` where the user last left a window: its size and position, moved
// and shrunk to fit the available area of the screen it lands on, and maximised if it was.
// False, leaving the window as it is, when nothing is remembered.
bool RestorePlace(QWidget* window);
// Remembers the window's place as the user gave it: its normal geometry, and whether it is
// maximised. A window in full screen leaves what was remembered as it was: its place then is
// the screen's, not the user's.
void RememberPlace(const QWidget* window);

// The place of a window that has nothing remembered, shaped to the first picture it shows: the
// picture at 100 % (`picture`, in the window's pixels) inside the window's `chrome` (what the
// window adds around its view), shrunk to its own shape to fit within 80 % of the screen's
// `available` area, never below 640 × 480 nor below `least` (what the window needs to show its
// toolbar whole), nor beyond the area, centred on the area. An empty `picture` gives the largest
// such window.
QRect FirstPlace(QSize picture, QSize chrome, const QRect& available, QSize least = {});

}  // namespace qtui
