#include "ManifestCheck.h"

#include <QNetworkRequest>

#include "UpdateController.h"
#include "UpdateDownload.h"

ManifestCheck::ManifestCheck(UpdateController& controller, QUrl manifestURL)
    : c_(controller), manifestURL_(std::move(manifestURL)) {}

void ManifestCheck::checkIfDue(const std::optional<QString>& unitFirmware, bool force) {
  using Kind = UpdateController::State::Kind;
  if (c_.state().kind == Kind::updatingFirmware || c_.state().kind == Kind::updatingApp) return;
  const QDateTime now = c_.clock().now();
  if (!force && lastCheck_.isValid()) {
    const double since = static_cast<double>(now.toMSecsSinceEpoch() - lastCheck_.toMSecsSinceEpoch()) / 1000.0;
    if (since <= kCheckInterval) return;
  }
  lastCheck_ = now;

  QNetworkRequest req(manifestURL_);
  req.setTransferTimeout(kManifestTimeoutMs);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  updatedownload::toMemory(c_.network(), req, c_.options().maxManifestBytes, this,
                           [this, unitFirmware](updatedownload::Result r) {
                             // An error page, a foreign or an oversized body is
                             // dropped: the next due check tries again.
                             auto m = r.outcome == updatedownload::Outcome::done
                                          ? UpdateManifest::decode(r.body)
                                          : std::nullopt;
                             r.body = QByteArray();
                             if (m) {
                               const bool appNewer = updateversion::isNewer(m->app.version, c_.runningVersion());
                               const bool firmwareNewer =
                                   unitFirmware && updateversion::isNewer(m->firmware.version, *unitFirmware);
                               c_.setState(appNewer || firmwareNewer ? UpdateController::State::available(*m)
                                                                     : UpdateController::State::idle());
                             }
                             emit c_.manifestHandled();
                           });
  emit c_.manifestRequested();
}
