#pragma once
// The status-bar glyph: a rounded square outline with a serif "V", drawn by
// code in one colour. Linux trays do not tint template images, so it is
// drawn in the tray's text colour (the palette's window-text colour unless
// one is given).
//
// (On Linux the tray shows `trayIcon` instead; see below.)
//
// Geometry, in points of an 18 by 18 rectangle r: the frame is r inset by
// 1.0, corner radii 3.0, line width 1.4, stroked without fill. The letter is
// "Didot" bold at 11 points, else "Times" bold, else the bold system font;
// its left edge is mid-x of r minus half its advance, and its baseline sits
// at mid-y + cap height / 2 - descent / 2 measured from the top (the same
// place as mid-y - cap height / 2 + descender / 2 for the lower-left corner
// of its bounds, measured from the bottom).

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QStringList>

#include <functional>

namespace VolkenIcon {

inline constexpr int kSize = 18;

/// The letter's font: the first of Didot, Times whose family `available`
/// reports, else the bold system font; bold, 11 points.
QFont letterFont(const std::function<bool(const QString& family)>& available);
/// The same through the font database of this system.
QFont letterFont();

/// The glyph at `scale` times 18 pixels, transparent outside the drawing.
QImage render(qreal scale, const QColor& color, const QFont& font);

/// The tray icon: 18 and 36 pixel versions in `color` (invalid = the
/// palette's window-text colour).
QIcon statusBarImage(const QColor& color = QColor());

// Linux panels are dark or light, and most do not tint an application's
// pixmap. The tray icon therefore carries two things: the theme name of a
// symbolic icon (installed by `installSymbolicIcon`), which GTK and KDE
// panels load and recolour to the panel's text colour, and pixmaps for the
// panels that take pixels: the glyph in near-white with a dark halo, so it
// reads on a dark panel by its body and on a light one by its halo.

inline constexpr const char* kSymbolicIconName = "volken-symbolic";
inline constexpr QRgb kPanelInk = 0xfff7f7f7;
inline constexpr QRgb kPanelHalo = 0xe0141414;

/// The glyph's outline as one filled shape (frame and letter), in points of
/// the 18 by 18 rectangle.
QPainterPath glyphPath(const QFont& font);
/// The glyph for panels of any colour at `scale` times 18 pixels.
QImage renderForPanels(qreal scale, const QFont& font);
/// The symbolic icon as SVG: the glyph filled in the symbolic grey that
/// hosts replace with the panel's text colour.
QByteArray symbolicSvg(const QFont& font);
/// Writes the symbolic icon as icons/hicolor/symbolic/apps/<name>.svg under
/// `dataHome` (empty: the user's XDG data folder) when it is missing or
/// differs. False when it could not be written.
bool installSymbolicIcon(const QString& dataHome = QString());
/// The tray icon for Linux panels: named `kSymbolicIconName`, with 18 and
/// 36 pixel panel pixmaps.
QIcon trayIcon();

}  // namespace VolkenIcon
