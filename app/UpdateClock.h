#pragma once
// Time and delayed steps for the updater and the engine's supervisor, so
// that their waits (the card's 3 s hold and fades, the 30 s return to idle,
// the 0.5 s relaunch ticks, the 21600 s check spacing, the 360 s gauge limit,
// the engine's restart 3 s after an exit) can be driven by hand in tests.
// Everything runs on the main thread.

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  virtual QDateTime now() const = 0;
  /// Runs `step` on the main thread after `seconds`, unless `context` is
  /// gone by then (the weak hold of the delayed steps).
  virtual void after(double seconds, QObject* context, std::function<void()> step) = 0;
};

/// The wall clock and precise Qt timers.
class SystemUpdateClock final : public UpdateClock {
 public:
  QDateTime now() const override;
  void after(double seconds, QObject* context, std::function<void()> step) override;
};

/// A clock that moves only when told to; delayed steps run in time order
/// while it advances. It starts at the real current time, so that file
/// dates written by a test compare sensibly with it.
class ManualUpdateClock final : public UpdateClock {
 public:
  ManualUpdateClock();
  QDateTime now() const override { return now_; }
  void after(double seconds, QObject* context, std::function<void()> step) override;
  /// Moves time forward by `seconds`, running every step that falls due.
  void advance(double seconds);
  std::size_t pendingSteps() const { return steps_.size(); }

 private:
  struct Step {
    qint64 dueMs;
    quint64 order;
    QPointer<QObject> context;
    std::function<void()> run;
  };
  QDateTime now_;
  quint64 nextOrder_ = 0;
  std::vector<Step> steps_;
};
