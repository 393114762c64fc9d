#pragma once
// Supervision of the engine helper. The app starts
//   <bundle>/Contents/Helpers/zentrakeep oauth
// with the app's environment plus HOME, both output streams appended to
// ~/Library/Logs/VOLKEN/zentrakeep.log, and starts it again 3 s after every
// exit it did not ask for, without limit. `stop` sends SIGTERM and forgets
// the process without waiting for it.
//
// Everything runs on the thread that owns the Engine (the main thread): the
// exit of a child is noticed through its pidfd on the event loop and the
// relaunch is a delayed step of the Engine's UpdateClock there (precise Qt
// timers on the wall clock; a ManualUpdateClock in tests), so `start`, `stop`
// and the relaunch never interleave. An exit counts as unrequested only when
// it is the exit of the process the Engine still holds: a process forgotten
// by `stop` is never relaunched, also when `start` has already run again (the
// sign-in restart), and a pending relaunch is cancelled by `stop` and by
// `start`.

#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class UpdateClock;

class Engine : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kRelaunchDelay{3000};

  /// `bundle` is the app bundle holding the helper; empty = the running one.
  /// `clock` times the relaunch; null = the wall clock (SystemUpdateClock).
  /// A clock given must outlive the Engine.
  explicit Engine(QString bundle = {}, QObject* parent = nullptr, UpdateClock* clock = nullptr);
  ~Engine() override;

  /// Clears `stopping` and launches one engine.
  void start();
  /// Sets `stopping`, sends SIGTERM to the current process (if it still
  /// runs) and forgets it. Does not wait.
  void stop();

  /// The process the Engine holds (the last one started, until `stop`).
  std::optional<pid_t> process() const { return process_; }
  bool stopping() const { return stopping_; }
  QString helperPath() const;
  QString logPath() const;

 signals:
  /// A new engine process runs.
  void launched(qint64 pid);
  /// A child exited (any child the Engine started, held or forgotten).
  void exited(qint64 pid, bool relaunchScheduled);

 private:
  struct Child {
    int pidfd = -1;
    QSocketNotifier* notifier = nullptr;
    QTimer* poller = nullptr;  // used when pidfds are not available
  };

  void launch();
  void scheduleRelaunch();
  void cancelRelaunch();
  void watch(pid_t pid);
  void onChildEvent(pid_t pid);
  void forget(pid_t pid);

  QString bundle_;
  std::optional<pid_t> process_;
  bool processRunning_ = false;
  bool stopping_ = false;
  std::unique_ptr<UpdateClock> ownClock_;
  UpdateClock* clock_;
  // The clock's steps cannot be taken back: a relaunch step runs only while
  // it is the latest one scheduled and nothing cancelled it since.
  quint64 relaunchGeneration_ = 0;
  std::map<pid_t, Child> children_;
};
