#include "DragStrip.h"

#include <QMouseEvent>
#include <QWindow>

DragStrip::DragStrip(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(false);
}

void DragStrip::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  QWidget* w = window();
  // A window manager that supports _NET_WM_MOVERESIZE moves the window
  // itself; otherwise the window follows the pointer until the release.
  if (w->windowHandle() != nullptr && w->windowHandle()->startSystemMove()) return;
  dragging_ = true;
  grabOffset_ = event->globalPosition().toPoint() - w->frameGeometry().topLeft();
}

void DragStrip::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (dragging_) window()->move(event->globalPosition().toPoint() - grabOffset_);
}

void DragStrip::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  dragging_ = false;
}
