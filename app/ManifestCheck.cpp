#include "ManifestCheck.h"

#include <QNetworkReply>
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

  // The check before this one, still under way, is abandoned: its
  // connection closes and its end is ignored.
  const quint64 generation = ++generation_;
  if (inFlight_) inFlight_->abort();

  QNetworkRequest req(manifestURL_);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  inFlight_ = updatedownload::toMemory(
      c_.network(), req, c_.options().maxManifestBytes, updatedownload::scaled(kManifestDeadline), this,
      [this, unitFirmware, generation](updatedownload::Result r) {
        if (generation != generation_) return;
        // An error page, a foreign or an oversized body is dropped, as is a
        // check past its deadline: the next due check tries again.
        auto m = r.outcome == updatedownload::Outcome::done ? UpdateManifest::decode(r.body) : std::nullopt;
        r.body = QByteArray();
        if (m) {
          const bool appNewer = updateversion::isNewer(m->app.version, c_.runningVersion());
          const bool firmwareNewer = unitFirmware && updateversion::isNewer(m->firmware.version, *unitFirmware);
          c_.setState(appNewer || firmwareNewer ? UpdateController::State::available(*m)
                                                : UpdateController::State::idle());
        }
        emit c_.manifestHandled();
      });
  emit c_.manifestRequested();
}
