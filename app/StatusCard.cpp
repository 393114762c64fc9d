#include "StatusCard.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include <cmath>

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

QColor withAlpha(const QColor& c, double alpha) {
  QColor out = c;
  out.setAlphaF(static_cast<float>(alpha));
  return out;
}

RoundedView::RoundedView(QWidget* parent, QColor fill, double radius, QColor border, double borderWidth)
    : QWidget(parent), fill_(fill), radius_(radius), border_(border), borderWidth_(borderWidth) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RoundedView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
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

QSize measureMessage(const QString& text) {
  QFontMetricsF fm(messageFont());
  const QRectF r = fm.boundingRect(QRectF(0, 0, 420, 400), Qt::TextWordWrap, text);
  const int w = std::min(static_cast<int>(std::ceil(r.width())) + 8, 420);
  return {w, static_cast<int>(std::ceil(r.height()))};
}

StatusPanel::StatusPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(QStringLiteral("VOLKEN"));
  resize(320, 64);

  card_ = new RoundedView(this, inkColor(), 12, withAlpha(paperColor(), 0.12), 1);
  card_->setGeometry(rect());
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
  track_->hide();
  fill_ = new RoundedView(card_, orangeColor(), 2);
  fill_->setGeometry(0, 0, 0, 0);
  fill_->hide();
}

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
  if (sweep_) sweep_->stop();  // deletes itself
  sweep_ = nullptr;
}

}  // namespace statuscard
