#pragma once
// The updater's status card: a small dark card floating at the top right of
// the main screen, with an orange dot, the header "VOLKEN", the message and
// an optional progress bar (a filled fraction or a sweeping segment).
//
// The card is a frameless tool window that never takes the focus; the
// StatusCardQueue decides what it shows and when: queued messages stay at
// least minHold seconds each, direct displays bypass the queue, and a display
// may fade the card away after some seconds. Sizes are logical pixels (the
// points of the original layout).

#include <QAbstractAnimation>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <optional>

class UpdateClock;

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

/// The panel and its views; the StatusCardQueue keeps pointers to each.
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

/// What the status card shows and when. Delayed steps go through the clock
/// and hold the queue weakly.
class StatusCardQueue : public QObject {
  Q_OBJECT
 public:
  /// A queued card message: the text and its fade delay in seconds.
  struct PendingStatus {
    QString text;
    std::optional<double> fadeAfter;
  };
  static constexpr double kFadeIn = 0.25;
  static constexpr double kFadeOut = 0.8;

  explicit StatusCardQueue(UpdateClock& clock, QObject* parent = nullptr);
  ~StatusCardQueue() override;

  /// Appends a message and pumps the queue. The same message still waiting
  /// at the end of the queue is not added twice.
  void enqueue(const QString& text, std::optional<double> fadeAfter);
  void pump();
  /// Shows `text` at once, bypassing the queue and the hold. A negative
  /// progress is an unknown amount (a sweeping segment), 0 to 1 the filled
  /// fraction.
  void display(const QString& text, std::optional<double> fadeAfter, std::optional<double> progress);
  void buildPanel();

  statuscard::StatusPanel* panel() const { return statusPanel_; }
  const std::deque<PendingStatus>& pending() const { return pendingStatuses_; }
  qint64 fadeGeneration() const { return fadeGeneration_; }
  bool swapScheduled() const { return swapScheduled_; }
  QString displayedText() const;

 signals:
  /// Each text the card shows, as it is shown (queued or direct).
  void shown(const QString& text);

 private:
  void animateOpacity(double to, double seconds);

  UpdateClock& clock_;
  QPointer<statuscard::StatusPanel> statusPanel_;
  QPointer<QLabel> statusLabel_;
  QPointer<QWidget> statusCard_;
  QPointer<QWidget> statusDot_;
  QPointer<QLabel> statusHeader_;
  QPointer<QWidget> statusBarTrack_;
  QPointer<QWidget> statusBarFill_;
  QPointer<QObject> opacityAnimation_;  // the fade running on the panel
  qint64 fadeGeneration_ = 0;
  std::deque<PendingStatus> pendingStatuses_;
  QDateTime lastSwapAt_;
  double minHold_ = 3.0;
  bool swapScheduled_ = false;
};
