#pragma once
// The updater's status card: a small dark card floating at the top right of
// the main screen, with an orange dot, the header "VOLKEN", the message and
// an optional progress bar (a filled fraction or a sweeping segment).
//
// The card is a frameless tool window that never takes the focus. It only
// draws and lays out; what it shows and when is decided by UpdateController.
// Sizes are logical pixels (the points of the original layout).

#include <QAbstractAnimation>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace statuscard {

const QColor& inkColor();     // sRGB 10/9/8, alpha 0.97
const QColor& paperColor();   // sRGB 241/235/222
const QColor& orangeColor();  // sRGB 230/84/29
const QFont& messageFont();   // system font, 13, medium weight
QColor withAlpha(const QColor& c, double alpha);

/// A plain rounded rectangle in one colour, with an optional border.
class RoundedView : public QWidget {
  Q_OBJECT
 public:
  RoundedView(QWidget* parent, QColor fill, double radius, QColor border = Qt::transparent, double borderWidth = 0);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  double radius_;
  QColor border_;
  double borderWidth_;
};

/// The measured size of a message: width min(ceil(w) + 8, 420), height
/// ceil(h), for the text wrapped at 420 within 420 × 400.
QSize measureMessage(const QString& text);

/// The panel and its views; UpdateController keeps pointers to each.
class StatusPanel : public QWidget {
  Q_OBJECT
 public:
  StatusPanel();

  RoundedView* card() const { return card_; }
  RoundedView* dot() const { return dot_; }
  QLabel* header() const { return header_; }
  QLabel* label() const { return label_; }
  RoundedView* barTrack() const { return track_; }
  RoundedView* barFill() const { return fill_; }

  /// The running "sweep" animation of the fill, if any.
  QAbstractAnimation* sweep() const { return sweep_; }
  /// Adds the sweep over `distance` pixels from the fill's current x unless
  /// one runs already.
  void startSweep(int distance);
  void stopSweep();

 private:
  RoundedView* card_;
  RoundedView* dot_;
  QLabel* header_;
  QLabel* label_;
  RoundedView* track_;
  RoundedView* fill_;
  QPointer<QAbstractAnimation> sweep_;
};

}  // namespace statuscard
