#pragma once
// A transparent band over the top of the window: a press there moves the
// window and never reaches the page below.

#include <QPoint>
#include <QWidget>

class DragStrip : public QWidget {
  Q_OBJECT
 public:
  explicit DragStrip(QWidget* parent = nullptr);

  bool mouseDownCanMoveWindow() const { return true; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Set while the window follows the pointer by hand (no window manager that
  // takes a system move).
  bool dragging_ = false;
  QPoint grabOffset_;
};
