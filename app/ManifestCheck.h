#pragma once
// The update check: fetches the manifest at most every six hours (or at once
// when asked) and turns its answer into the `available` or `idle` state of
// the UpdateController. The answer is read into memory up to the
// controller's manifest bound; a longer one is dropped like any body that is
// no manifest.

#include <QDateTime>
#include <QObject>
#include <QUrl>

#include <optional>

class UpdateController;

class ManifestCheck : public QObject {
  Q_OBJECT
 public:
  static constexpr double kCheckInterval = 21600.0;  // s between unforced checks
  static constexpr int kManifestTimeoutMs = 60000;

  ManifestCheck(UpdateController& controller, QUrl manifestURL);

  QUrl manifestURL() const { return manifestURL_; }
  QDateTime lastCheck() const { return lastCheck_; }
  void checkIfDue(const std::optional<QString>& unitFirmware, bool force);

 private:
  UpdateController& c_;
  QUrl manifestURL_;
  QDateTime lastCheck_;
};
