#pragma once
// The installer's one window: borderless, with rounded corners, filled by
// its container view. On X11 a frameless top-level still takes keyboard
// focus and can be activated, so the only work here is the shape.

#include <QWidget>

class KeyableWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCornerRadius = 14;

  explicit KeyableWindow(const QRect& contentRect, QWidget* parent = nullptr);

  /// Puts the window in the middle of the screen it is on.
  void center();
  /// Shows the window, raised and active.
  void makeKeyAndOrderFront();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
