/*
 * Sets up the frameless, translucent top-level window at a fixed size. Every resize recomputes a
 * rounded-rectangle mask from the current rect using kCornerRadius. center places the window on
 * its screen's available area, falling back to the primary screen.
 */
#include "KeyableWindow.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

KeyableWindow::KeyableWindow(const QRect& contentRect, QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(QStringLiteral("Volken Installer"));
  setFixedSize(contentRect.size());
}

void KeyableWindow::center() {
  QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (s == nullptr) return;
  const QRect area = s->availableGeometry();
  // Subtracting half the size puts the window's middle on the area's middle.
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void KeyableWindow::makeKeyAndOrderFront() {
  show();
  raise();
  activateWindow();
}

void KeyableWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Without a compositor translucent corners are drawn opaque; a shape mask
  // rounds the window on every X server.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}
