#pragma once
// The update check: fetches the manifest at most every six hours (or at once
// when asked) and turns its answer into the `available` or `idle` state of
// the UpdateController. The answer is read into memory up to the
// controller's manifest bound; a longer one is dropped like any body that is
// no manifest.
//
// A check ends within kManifestDeadline whatever the server does (besides
// the idle time-out of every updater request), and at most one check is in
// flight: a new one abandons the one before, so checks the user forces never
// queue behind connections a slow server keeps open.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkReply;
class UpdateController;

class ManifestCheck : public QObject {
  Q_OBJECT
 public:
  static constexpr double kCheckInterval = 21600.0;  // s between unforced checks
  /// The longest a check may take, from its request to its answer's end.
  static constexpr std::chrono::milliseconds kManifestDeadline{60000};

  ManifestCheck(UpdateController& controller, QUrl manifestURL);

  QUrl manifestURL() const { return manifestURL_; }
  QDateTime lastCheck() const { return lastCheck_; }
  void checkIfDue(const std::optional<QString>& unitFirmware, bool force);

 private:
  UpdateController& c_;
  QUrl manifestURL_;
  QDateTime lastCheck_;
  QPointer<QNetworkReply> inFlight_;  // the check under way, if any
  quint64 generation_ = 0;            // counts checks; a superseded one's end is ignored
};
