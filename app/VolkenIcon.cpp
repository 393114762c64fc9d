#include "VolkenIcon.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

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
  font.setPointSizeF(11.0);
  font.setBold(true);
  return font;
}

QFont letterFont() {
  const QStringList families = QFontDatabase::families();
  return letterFont([&](const QString& f) { return families.contains(f, Qt::CaseInsensitive); });
}

QImage render(qreal scale, const QColor& color, const QFont& font) {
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
  p.drawRoundedRect(r.adjusted(1.0, 1.0, -1.0, -1.0), 3.0, 3.0);

  // Point sizes are taken as pixels of the 18-point canvas, whatever the
  // screen's resolution.
  QFont f = font;
  f.setPixelSize(qRound(font.pointSizeF() > 0 ? font.pointSizeF() : 11.0));
  QFontMetricsF m(f);
  const QString letter = QStringLiteral("V");
  const qreal x = r.center().x() - m.horizontalAdvance(letter) / 2.0;
  const qreal baseline = r.center().y() + m.capHeight() / 2.0 - m.descent() / 2.0;
  QPainterPath path;
  path.addText(QPointF(x, baseline), f, letter);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
  return img;
}

QIcon statusBarImage(const QColor& color) {
  QColor c = color;
  if (!c.isValid()) c = QGuiApplication::palette().color(QPalette::WindowText);
  const QFont font = letterFont();
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(render(1.0, c, font)));
  icon.addPixmap(QPixmap::fromImage(render(2.0, c, font)));
  return icon;
}

}  // namespace VolkenIcon
