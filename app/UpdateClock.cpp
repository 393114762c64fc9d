/*
 * Provides the updater's two clocks. The system clock reads UTC wall time and hands delayed steps
 * to single-shot Qt timers bound to their context object. The manual clock keeps its own time and
 * a list of pending steps, which advance runs in due order.
 */
#include "UpdateClock.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

QDateTime SystemUpdateClock::now() const { return QDateTime::currentDateTimeUtc(); }

void SystemUpdateClock::after(double seconds, QObject* context, std::function<void()> step) {
  // Rounding up means a step never fires early. Negative delays become 0, and the cap keeps the
  // value within int milliseconds.
  const double ms = std::clamp(std::ceil(seconds * 1000.0), 0.0, 2.0e9);
  QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, context, std::move(step));
}

ManualUpdateClock::ManualUpdateClock() : now_(QDateTime::currentDateTimeUtc()) {}

void ManualUpdateClock::after(double seconds, QObject* context, std::function<void()> step) {
  // Negative delays count as zero, so such a step falls due at the current time.
  const qint64 due = now_.toMSecsSinceEpoch() + static_cast<qint64>(std::llround(std::max(seconds, 0.0) * 1000.0));
  steps_.push_back({due, nextOrder_++, context, std::move(step)});
}

void ManualUpdateClock::advance(double seconds) {
  const qint64 end = now_.toMSecsSinceEpoch() + static_cast<qint64>(std::llround(seconds * 1000.0));
  for (;;) {
    auto next = std::min_element(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) {
      // Steps due at the same millisecond run in the order they were added.
      return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order;
    });
    if (next == steps_.end() || next->dueMs > end) break;
    Step step = std::move(*next);
    steps_.erase(next);
    // Time jumps to each step's due time before it runs, so steps see the time they expected. A
    // step added during advance that falls due by the end runs in the same advance.
    now_ = QDateTime::fromMSecsSinceEpoch(std::max(step.dueMs, now_.toMSecsSinceEpoch()), Qt::UTC);
    // A step whose context has been destroyed is dropped without running.
    if (step.context) step.run();
  }
  now_ = QDateTime::fromMSecsSinceEpoch(end, Qt::UTC);
}
