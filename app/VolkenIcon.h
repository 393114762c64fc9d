#pragma once
// The status-bar glyph: a rounded square outline with a serif "V", drawn by
// code in one colour. Linux trays do not tint template images, so it is
// drawn in the tray's text colour (the palette's window-text colour unless
// one is given).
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

}  // namespace VolkenIcon
