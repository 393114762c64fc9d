/*
 * Draws the close control as two round-capped, anti-aliased diagonals inset from the widget's
 * edges. Enter and leave events flip `hot` and repaint, so each paint takes its alpha from
 * strokeColor. A press runs onClick.
 */
#include "CloseButton.h"

#include <QMouseEvent>
#include <QPainter>

namespace {
// The inset of each line's ends from the edges: on a 24 by 24 widget the strokes run from (6,6) to
// (18,18).
constexpr double kMargin = 6.0;
constexpr double kLineWidth = 1.4;
constexpr double kHotAlpha = 1.0;
constexpr double kRestAlpha = 0.65;
}  // namespace

CloseButton::CloseButton(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
}

QColor CloseButton::strokeColor() const {
  return QColor::fromRgbF(0.902f, 0.329f, 0.114f, static_cast<float>(hot ? kHotAlpha : kRestAlpha));
}

void CloseButton::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  hot = true;
  update();
}

void CloseButton::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hot = false;
  update();
}

void CloseButton::mousePressEvent(QMouseEvent* event) {
  // Accepting the press keeps it from propagating to the parent widget.
  event->accept();
  if (onClick) onClick();
}

void CloseButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(strokeColor(), kLineWidth);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const double w = width(), h = height();
  p.drawLine(QPointF(kMargin, kMargin), QPointF(w - kMargin, h - kMargin));
  p.drawLine(QPointF(w - kMargin, kMargin), QPointF(kMargin, h - kMargin));
}
