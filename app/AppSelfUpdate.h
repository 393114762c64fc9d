#pragma once
// The app's own update: the archive named in the manifest is streamed into
// the temporary folder (abandoned past the controller's archive bound),
// unpacked into a work folder within a bound proportionate to that, checked
// (signature, version) and swapped in for the running bundle; the manifest is
// saved for the new version's start only once the new bundle is in place,
// and an application menu entry is rewritten for it.
// The download and the work folder are removed whatever the outcome. Once the
// card has gone the new bundle is opened and the app ends.

#include <QObject>
#include <QString>

#include <optional>

#include "UpdateManifest.h"

class UpdateController;

class AppSelfUpdate : public QObject {
  Q_OBJECT
 public:
  static constexpr double kRelaunchTick = 0.5;
  // The saved manifest is the re-encoded manifest answer, which is bounded too.
  static constexpr qint64 kMaxSavedManifestBytes = 2 << 20;

  explicit AppSelfUpdate(UpdateController& controller);

  void updateApp(const UpdateManifest& m);
  /// Installs the archive at `zipPath`, which is removed afterwards.
  void installAppZip(const QString& zipPath, const UpdateManifest& m);
  void relaunchWhenCardGone(const QString& bundlePath);
  void continueAfterRelaunch(const std::optional<QString>& unitFirmware);

 private:
  UpdateController& c_;
};
