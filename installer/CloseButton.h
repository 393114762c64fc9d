#pragma once
// The installer's own close control: an "X" in the accent colour, brighter
// while the pointer is over it. A press runs onClick and never moves the
// window.

#include <QColor>
#include <QWidget>
#include <functional>

class CloseButton : public QWidget {
  Q_OBJECT
 public:
  explicit CloseButton(QWidget* parent = nullptr);

  std::function<void()> onClick = [] {};
  bool hot = false;

  bool mouseDownCanMoveWindow() const { return false; }
  /// The colour the glyph is stroked with in the current hover state.
  QColor strokeColor() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};
