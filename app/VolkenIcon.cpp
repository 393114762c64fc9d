/*
 * Draws the app's "V" glyph in several forms. letterFont picks the font and letterPath centres the
 * letter on the 18-unit canvas. render strokes the frame and fills the letter in one colour, and
 * statusBarImage uses it at 1x and 2x. glyphPath merges the stroked frame and the letter into a
 * single filled outline. renderForPanels draws that outline as a halo plus ink, symbolicSvg writes
 * it as SVG, and installSymbolicIcon stores that SVG on disk. PanelIconEngine serves the panel
 * pixmaps together with the symbolic icon's theme name.
 */
#include "VolkenIcon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QSaveFile>
#include <QStandardPaths>

#include <vector>

namespace VolkenIcon {

QFont letterFont(const std::function<bool(const QString&)>& available) {
  QFont font;
  bool found = false;
  for (const char* family : {"Didot", "Times"}) {
    if (available(QString::fromLatin1(family))) {
      font = QFont(QString::fromLatin1(family));
      found = true;
      break;
    }
  }
  if (!found) font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // The size and bold are set after the choice, so the system-font fallback is also bold at 11
  // points.
  font.setPointSizeF(11.0);
  font.setBold(true);
  return font;
}

QFont letterFont() {
  const QStringList families = QFontDatabase::families();
  return letterFont([&](const QString& f) { return families.contains(f, Qt::CaseInsensitive); });
}

namespace {

// The letter "V", centred on the 18-point canvas. Point sizes are taken as
// pixels of that canvas, whatever the screen's resolution.
QPainterPath letterPath(const QFont& font) {
  const QRectF r(0, 0, kSize, kSize);
  QFont f = font;
  // The point size is used as a pixel count on the 18-unit canvas. If the font carries no point
  // size (pointSizeF is not positive), 11 is used.
  f.setPixelSize(qRound(font.pointSizeF() > 0 ? font.pointSizeF() : 11.0));
  QFontMetricsF m(f);
  const QString letter = QStringLiteral("V");
  const qreal x = r.center().x() - m.horizontalAdvance(letter) / 2.0;
  // The letter is centred horizontally by half its advance. The baseline is lowered by half the
  // cap height and raised by half the descent, which centres the capital visually.
  const qreal baseline = r.center().y() + m.capHeight() / 2.0 - m.descent() / 2.0;
  QPainterPath path;
  path.addText(QPointF(x, baseline), f, letter);
  return path;
}

}  // namespace

QImage render(qreal scale, const QColor& color, const QFont& font) {
  // The image is kSize * scale pixels square, so a scale of 2.0 gives 36 px. p.scale lets all
  // drawing stay in 18-unit coordinates.
  const int px = qRound(kSize * scale);
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.scale(scale, scale);

  const QRectF r(0, 0, kSize, kSize);
  QPen pen(color, 1.4);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The 1.0 inset keeps the whole 1.4-wide pen, 0.7 on each side of the line, inside the canvas.
  p.drawRoundedRect(r.adjusted(1.0, 1.0, -1.0, -1.0), 3.0, 3.0);

  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(letterPath(font));
  return img;
}

QPainterPath glyphPath(const QFont& font) {
  const QRectF r(0, 0, kSize, kSize);
  QPainterPath frame;
  frame.addRoundedRect(r.adjusted(1.0, 1.0, -1.0, -1.0), 3.0, 3.0);
  QPainterPathStroker stroker;
  stroker.setWidth(1.4);
  stroker.setJoinStyle(Qt::MiterJoin);
  // The stroker turns the frame line into a filled ring 1.4 wide, so the frame can be filled just
  // like the letter.
  QPainterPath glyph = stroker.createStroke(frame);
  glyph.addPath(letterPath(font));
  glyph.setFillRule(Qt::WindingFill);
  // WindingFill followed by simplified() merges any overlap of the ring and the letter into one
  // outline. The SVG's nonzero fill then shows their union.
  return glyph.simplified();
}

QImage renderForPanels(qreal scale, const QFont& font) {
  const int px = qRound(kSize * scale);
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  const QPainterPath glyph = glyphPath(font);
  // The halo: about one pixel around every edge, whatever the scale.
  QPen halo(QColor::fromRgba(kPanelHalo), 1.8 / scale);
  halo.setJoinStyle(Qt::RoundJoin);
  p.setPen(halo);
  p.setBrush(Qt::NoBrush);
  p.drawPath(glyph);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kPanelInk));
  p.drawPath(glyph);
  return img;
}

QByteArray symbolicSvg(const QFont& font) {
  const QPainterPath glyph = glyphPath(font);
  QByteArray d;
  auto num = [](qreal v) { return QByteArray::number(v, 'f', 3); };
  for (int i = 0; i < glyph.elementCount(); ++i) {
    const QPainterPath::Element e = glyph.elementAt(i);
    if (e.isMoveTo()) {
      d += 'M' + num(e.x) + ' ' + num(e.y);
    } else if (e.isLineTo()) {
      d += 'L' + num(e.x) + ' ' + num(e.y);
    } else if (e.isCurveTo() && i + 2 < glyph.elementCount()) {
      const QPainterPath::Element c2 = glyph.elementAt(i + 1);
      const QPainterPath::Element to = glyph.elementAt(i + 2);
      d += 'C' + num(e.x) + ' ' + num(e.y) + ' ' + num(c2.x) + ' ' + num(c2.y) + ' ' + num(to.x) + ' ' + num(to.y);
      i += 2;
    }
  }
  // The viewBox keeps the 18-unit coordinates while width and height declare 16, so hosts scale
  // the path down.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 18 18\">\n"
         "<path fill=\"#bebebe\" fill-rule=\"nonzero\" d=\"" +
         d + "\"/>\n</svg>\n";
}

bool installSymbolicIcon(const QString& dataHome) {
  const QString base =
      dataHome.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) : dataHome;
  if (base.isEmpty()) return false;
  const QString folder = base + QStringLiteral("/icons/hicolor/symbolic/apps");
  const QString path = folder + u'/' + QLatin1String(kSymbolicIconName) + QStringLiteral(".svg");
  const QByteArray svg = symbolicSvg(letterFont());
  QFile existing(path);
  // Only a regular file of the expected size is read back.
  const QFileInfo info(path);
  // A file of the same size whose bytes equal the generated SVG is left untouched. Only a missing
  // or different file is written.
  if (info.isFile() && info.size() == svg.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == svg)
    return true;
  // The read handle is closed before QSaveFile replaces the file.
  existing.close();
  if (!QDir().mkpath(folder)) return false;
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  out.write(svg);
  // QSaveFile writes to a temporary file and commit() puts it in place. A failed write returns
  // false and leaves the old file as it was.
  return out.commit();
}

namespace {

// Serves the panel pixmaps and gives the icon its theme name, which the tray
// exports next to them.
class PanelIconEngine : public QIconEngine {
 public:
  PanelIconEngine() {
    const QFont font = letterFont();
    // The pixmaps are stored in ascending width, 18 then 36, and pixmap() depends on that order.
    for (qreal scale : {1.0, 2.0}) pixmaps_.push_back(QPixmap::fromImage(renderForPanels(scale, font)));
  }
  QString iconName() override { return QString::fromLatin1(kSymbolicIconName); }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const QPixmap& p : pixmaps_) sizes << p.size();
    return sizes;
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    // The first pixmap at least as wide as the request is used, scaled when its size differs. A
    // request of 24 takes the 36 px image scaled down; a request of 48 finds none and scales the
    // 36 px image up.
    for (const QPixmap& p : pixmaps_)
      if (p.width() >= size.width()) return p.size() == size ? p : p.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmaps_.back().scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }
  QIconEngine* clone() const override { return new PanelIconEngine(*this); }
  QString key() const override { return QStringLiteral("VolkenPanelIcon"); }

 private:
  std::vector<QPixmap> pixmaps_;
};

}  // namespace

// QIcon takes ownership of the engine, and clone copies its pixmaps for each icon copy.
QIcon trayIcon() { return QIcon(new PanelIconEngine); }

QIcon statusBarImage(const QColor& color) {
  QColor c = color;
  // An invalid colour falls back to the palette's window-text colour.
  if (!c.isValid()) c = QGuiApplication::palette().color(QPalette::WindowText);
  const QFont font = letterFont();
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(render(1.0, c, font)));
  icon.addPixmap(QPixmap::fromImage(render(2.0, c, font)));
  return icon;
}

}  // namespace VolkenIcon
