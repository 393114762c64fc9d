#pragma once
// The gauge firmware update: the image named in the manifest is streamed into
// the support folder (hashed as it arrives, abandoned past the controller's
// firmware bound), checked against the manifest's MD5 digest and kept as
// firmware-<version>.bin; once the unit is connected and on power or charged
// enough it is handed to the engine through ota-request, and the engine's
// ota-progress and ota-result and the unit's reported version are followed
// at every status refresh.
//
// The progress lives in two user defaults ("update.pendingFirmware",
// "update.attemptAt") and the ota files, so it carries on across restarts.
// An image still arriving is .firmware-<uuid>.download in the support
// folder; one that a killed app left is removed at the next start.

#include <QObject>
#include <QString>

#include <optional>

#include "UpdateManifest.h"

class UpdateController;
struct DaemonStatus;

class GaugeFirmwareUpdate : public QObject {
  Q_OBJECT
 public:
  static constexpr double kGaugeReportLimit = 360.0;  // s after the hand-over
  // How far an ota file's time may lie before the hand-over and still count
  // as an answer to it (file times lag the wall clock by up to a tick).
  static constexpr double kFileClockSlackMs = 1000.0;
  static constexpr int kMinimumBattery = 50;  // % to start off power
  // ota-progress and ota-result are a few bytes.
  static constexpr qint64 kMaxOtaFileBytes = 64 * 1024;

  explicit GaugeFirmwareUpdate(UpdateController& controller);

  void stageFirmware(const UpdateManifest& m);
  void queueOta(const QString& imagePath, const QString& version);
  void resumePendingFirmware(const std::optional<DaemonStatus>& status);
  /// Removes every regular file named .firmware-*.download directly in
  /// `supportFolder` (downloads an earlier run never finished); links,
  /// folders and other names stay, and no link is followed. Returns how
  /// many were removed.
  static int removeLeftoverDownloads(const QString& supportFolder);

 private:
  bool fresh(const QString& path, double attemptMs) const;
  std::optional<double> attemptAtMs() const;
  void handOver(const QString& version);
  void staged(const UpdateManifest& m, const QString& download);

  UpdateController& c_;
};
