/*
 * Draws the updater's floating status card and decides what it shows. StatusPanel owns the card's
 * child views and the looping sweep animation, and StatusCardQueue keeps weak pointers to each of
 * them. enqueue and pump hand queued messages to display at most once per minHold, and display
 * sizes and places the views, fades the panel in, and can arm a fade-out. A fade-out deletes the
 * panel, so the next display builds a new one. fadeGeneration_ lets a newer display cancel every
 * fade timer an older one armed.
 */
#include "StatusCard.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSequentialAnimationGroup>

#include <algorithm>
#include <cmath>
#include <limits>

#include "UpdateClock.h"

namespace statuscard {

const QColor& inkColor() {
  static const QColor c = QColor::fromRgbF(10 / 255.0f, 9 / 255.0f, 8 / 255.0f, 0.97f);
  return c;
}
const QColor& paperColor() {
  static const QColor c = QColor::fromRgbF(241 / 255.0f, 235 / 255.0f, 222 / 255.0f, 1.0f);
  return c;
}
const QColor& orangeColor() {
  static const QColor c = QColor::fromRgbF(230 / 255.0f, 84 / 255.0f, 29 / 255.0f, 1.0f);
  return c;
}
const QFont& messageFont() {
  static const QFont f = [] {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
  }();
  return f;
}

// Only the alpha changes; the colour's own alpha is replaced, not multiplied. For example, a
// colour at 0.97 alpha given 0.5 ends at 0.5.
QColor withAlpha(const QColor& c, double alpha) {
  QColor out = c;
  out.setAlphaF(static_cast<float>(alpha));
  return out;
}

RoundedView::RoundedView(QWidget* parent, QColor fill, double radius, QColor border, double borderWidth)
    : QWidget(parent), fill_(fill), radius_(radius), border_(border), borderWidth_(borderWidth) {
  // The rounded views only paint, so mouse events go through them to the widgets beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RoundedView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A stroke is centred on its path, so moving the path in by half the border width keeps the
  // whole border inside the widget.
  const double inset = borderWidth_ / 2.0;
  QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QPainterPath path;
  path.addRoundedRect(r, radius_, radius_);
  p.fillPath(path, fill_);
  if (borderWidth_ > 0) {
    p.setPen(QPen(border_, borderWidth_));
    p.drawPath(path);
  }
}

// Text is wrapped within 420 px. The width gets 8 px of slack but is capped at 420, so a text
// measured at 300.2 gives 309, and one at 415 gives 420.
QSize measureMessage(const QString& text) {
  QFontMetricsF fm(messageFont());
  const QRectF r = fm.boundingRect(QRectF(0, 0, 420, 400), Qt::TextWordWrap, text);
  const int w = std::min(static_cast<int>(std::ceil(r.width())) + 8, 420);
  return {w, static_cast<int>(std::ceil(r.height()))};
}

// A frameless tool window that stays on top and is shown without being activated, so it never
// takes focus from the app in use.
StatusPanel::StatusPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(QStringLiteral("VOLKEN"));
  // This size is a placeholder; each display call sets the real geometry of the panel and of every
  // view.
  resize(320, 64);

  card_ = new RoundedView(this, inkColor(), 12, withAlpha(paperColor(), 0.12), 1);
  card_->setGeometry(rect());
  // Zero-sized until display places it.
  dot_ = new RoundedView(card_, orangeColor(), 3.5);
  dot_->setGeometry(0, 0, 0, 0);

  header_ = new QLabel(QStringLiteral("VOLKEN"), card_);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(10);
  mono.setWeight(QFont::DemiBold);
  header_->setFont(mono);
  QPalette hp = header_->palette();
  hp.setColor(QPalette::WindowText, withAlpha(paperColor(), 0.55));
  header_->setPalette(hp);

  label_ = new QLabel(card_);
  label_->setWordWrap(true);
  label_->setFont(messageFont());
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette lp = label_->palette();
  lp.setColor(QPalette::WindowText, paperColor());
  label_->setPalette(lp);

  track_ = new RoundedView(card_, withAlpha(paperColor(), 0.15), 2);
  track_->setGeometry(0, 0, 0, 0);
  // The bar's views stay hidden until a display asks for progress.
  track_->hide();
  fill_ = new RoundedView(card_, orangeColor(), 2);
  fill_->setGeometry(0, 0, 0, 0);
  fill_->hide();
}

// The group runs the fill 1100 ms out and 1100 ms back and loops without end. It deletes itself
// when stopped, and sweep_ is a QPointer, so a deleted group reads as no sweep.
void StatusPanel::startSweep(int distance) {
  if (sweep_) return;  // a running sweep is left alone
  const QPoint from = fill_->pos();
  const QPoint to = from + QPoint(distance, 0);
  auto* forth = new QPropertyAnimation(fill_, "pos");
  forth->setStartValue(from);
  forth->setEndValue(to);
  forth->setDuration(1100);
  forth->setEasingCurve(QEasingCurve::InOutQuad);
  auto* back = new QPropertyAnimation(fill_, "pos");
  back->setStartValue(to);
  back->setEndValue(from);
  back->setDuration(1100);
  back->setEasingCurve(QEasingCurve::InOutQuad);
  auto* group = new QSequentialAnimationGroup(this);
  group->addAnimation(forth);
  group->addAnimation(back);
  group->setLoopCount(-1);
  group->setObjectName(QStringLiteral("sweep"));
  sweep_ = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void StatusPanel::stopSweep() {
  // Because the group was started with DeleteWhenStopped, stopping it frees it.
  if (sweep_) sweep_->stop();  // deletes itself
  sweep_ = nullptr;
}

}  // namespace statuscard

// ---------------------------------------------------------------- the queue

StatusCardQueue::StatusCardQueue(UpdateClock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

// The panel is built without a parent, so nothing else deletes it.
StatusCardQueue::~StatusCardQueue() {
  if (statusPanel_) delete statusPanel_.data();
}

QString StatusCardQueue::displayedText() const { return statusLabel_ ? statusLabel_->text() : QString(); }

// Only the last queued entry is compared, so A, B, A still queues three messages.
void StatusCardQueue::enqueue(const QString& text, std::optional<double> fadeAfter) {
  // A caller that repeats itself faster than the card shows messages (the
  // "plug your gauge in" message at every status refresh) adds nothing while
  // the same message is still waiting at the end of the queue.
  if (!pendingStatuses_.empty() && pendingStatuses_.back().text == text &&
      pendingStatuses_.back().fadeAfter == fadeAfter) {
    return;
  }
  pendingStatuses_.push_back({text, fadeAfter});
  pump();
}

void StatusCardQueue::pump() {
  // swapScheduled_ keeps at most one hold timer pending at a time.
  if (swapScheduled_ || pendingStatuses_.empty()) return;
  const QDateTime now = clock_.now();
  // Before the first swap, elapsed is infinite, so the first message never waits.
  const double elapsed = lastSwapAt_.isValid()
                             ? static_cast<double>(now.toMSecsSinceEpoch() - lastSwapAt_.toMSecsSinceEpoch()) / 1000.0
                             : std::numeric_limits<double>::infinity();
  // The hold applies only while a panel exists; after a fade-out has removed it, the next message
  // shows at once. Example: with a swap at t = 0 and an enqueue at t = 1, elapsed is 1 < 3, and
  // the retry runs after 2.05 s.
  if (statusPanel_ && elapsed < minHold_) {
    swapScheduled_ = true;
    clock_.after(minHold_ - elapsed + 0.05, this, [this] {
      swapScheduled_ = false;
      pump();
    });
    return;
  }
  PendingStatus next = pendingStatuses_.front();
  pendingStatuses_.pop_front();
  lastSwapAt_ = now;
  display(next.text, next.fadeAfter, std::nullopt);
  // With a panel now up and elapsed at 0, this pump only schedules the hold for the next message.
  if (!pendingStatuses_.empty()) pump();
}

void StatusCardQueue::buildPanel() {
  auto* panel = new statuscard::StatusPanel();
  statusPanel_ = panel;
  statusCard_ = panel->card();
  statusDot_ = panel->dot();
  statusHeader_ = panel->header();
  statusLabel_ = panel->label();
  statusBarTrack_ = panel->barTrack();
  statusBarFill_ = panel->barFill();
}

// Any running fade is stopped first so that two animations never drive the opacity at once. With
// no start value set, the new fade begins from the current opacity.
void StatusCardQueue::animateOpacity(double to, double seconds) {
  if (!statusPanel_) return;
  if (opacityAnimation_) static_cast<QPropertyAnimation*>(opacityAnimation_.data())->stop();
  auto* anim = new QPropertyAnimation(statusPanel_, "windowOpacity", statusPanel_);
  anim->setDuration(static_cast<int>(seconds * 1000));
  anim->setEndValue(to);
  opacityAnimation_ = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Incrementing the generation makes any fade timers armed by earlier displays do nothing when they
// fire.
void StatusCardQueue::display(const QString& text, std::optional<double> fadeAfter, std::optional<double> progress) {
  const qint64 generation = ++fadeGeneration_;
  const QSize textSize = statuscard::measureMessage(text);
  // There are 18 px margins on each side, and a progress card is at least 280 wide. Example: a 200
  // × 16 text without progress gives W = 236, B = 0, and H = 16 + 16 + 0 + 34 = 66.
  const int W = std::max(textSize.width() + 36, progress ? 280 : 0);
  const int B = progress ? 14 : 0;
  const int H = textSize.height() + 16 + B + 36 - 2;

  // A fade-out may have deleted the panel, so it is rebuilt here when needed.
  if (!statusPanel_) buildPanel();
  if (!statusPanel_) return;
  // If any view is gone, nothing is shown and the shown signal does not fire.
  if (!statusLabel_ || !statusCard_ || !statusDot_ || !statusHeader_ || !statusBarTrack_ || !statusBarFill_) return;
  statuscard::StatusPanel* panel = statusPanel_;
  statusLabel_->setText(text);
  emit shown(text);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect visible = screen->availableGeometry();
    // The panel sits 16 px from the right edge and 12 px below the top of the screen's available
    // area.
    panel->setGeometry(visible.x() + visible.width() - W - 16, visible.y() + 12, W, H);
  } else {
    panel->resize(W, H);
  }
  // The layout is given with the origin at the bottom left; Qt's is the top
  // left, so y becomes H - y - height.
  auto place = [H](QWidget* w, int x, int y, int width, int height) { w->setGeometry(x, H - y - height, width, height); };
  place(statusCard_, 0, 0, W, H);
  // Placing the dot at y = H − 26 with a height of 7 puts its top 19 px below the card's top in Qt
  // coordinates.
  place(statusDot_, 18, H - 26, 7, 7);
  place(statusHeader_, 32, H - 29, 100, 13);
  // The label sits above the progress band (B = 14 when a bar is shown), 14 px up from the bottom.
  place(statusLabel_, 18, B + 14, textSize.width(), textSize.height());

  if (!progress) {
    panel->stopSweep();
    statusBarTrack_->hide();
    statusBarFill_->hide();
  } else {
    const double bar = W - 36;
    place(statusBarTrack_, 18, 14, W - 36, 4);
    statusBarTrack_->show();
    statusBarFill_->show();
    // The segment is 28% of the bar, with a floor of 40. Example: W = 280 gives bar = 244, a
    // segment of 68, and a sweep distance of 176.
    if (*progress < 0) {
      const double segment = std::max(bar * 0.28, 40.0);
      if (!panel->sweep()) {
        place(statusBarFill_, 18, 14, static_cast<int>(std::lround(segment)), 4);
        panel->startSweep(static_cast<int>(std::lround(bar - segment)));
      } else {
        statusBarFill_->resize(static_cast<int>(std::lround(segment)), 4);
      }
    } else {
      panel->stopSweep();
      // Progress above 1 fills the bar, and the fill never drops below 4 px, so 0 still shows a
      // stub.
      const double width = std::max(bar * std::min(*progress, 1.0), 4.0);
      place(statusBarFill_, 18, 14, static_cast<int>(std::lround(width)), 4);
    }
  }

  // A panel that is hidden or only partly visible (for example mid fade-out) restarts from
  // transparent and fades in, while a fully shown one stays as it is.
  if (panel->windowOpacity() < 1.0 || !panel->isVisible()) {
    panel->setWindowOpacity(0.0);
    panel->show();
    panel->raise();
    animateOpacity(1.0, kFadeIn);
  }

  // Both steps check the generation and the panel, so a later display or a lost panel cancels the
  // fade at either stage.
  if (fadeAfter) {
    clock_.after(*fadeAfter, this, [this, generation] {
      if (fadeGeneration_ != generation || !statusPanel_) return;
      animateOpacity(0.0, kFadeOut);
      clock_.after(kFadeOut, this, [this, generation] {
        if (fadeGeneration_ != generation || !statusPanel_) return;
        statusPanel_->hide();
        // The panel is deleted later and every pointer is cleared now, so the next display builds
        // a fresh panel.
        statusPanel_->deleteLater();
        statusPanel_ = nullptr;
        statusLabel_ = nullptr;
        statusCard_ = nullptr;
        statusDot_ = nullptr;
        statusHeader_ = nullptr;
        statusBarTrack_ = nullptr;
        statusBarFill_ = nullptr;
      });
    });
  }
}
