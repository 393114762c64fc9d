#pragma once
// The unit's Wi-Fi setup. `switchToWiFi` asks the engine to scan through the
// unit ({"action":"scan_wifi"}), shows the scanning panel and polls
// wifi_networks.json every 0.5 s until a final result or the 16 s deadline:
//   "ok" with names    → the network picker; "Connect" with a network sends
//                        {"action":"wifi","ssid":…,"pass":…}
//   "empty" / "error"  → the scan error alert with the file's error text (or
//                        "No networks found."); "Try Again" starts over
//   anything else      → keep polling; past the deadline the timed-out alert
// The alerts go through AlertPresenter; the poll timer is stopped before an
// alert opens, so no poll runs during one.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>

class ScanningPanel;

class WifiSetup : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kPollInterval{500};
  static constexpr std::chrono::milliseconds kScanTimeout{16000};

  /// `scanTimeout` is shortened by tests only.
  explicit WifiSetup(QObject* parent = nullptr, std::chrono::milliseconds scanTimeout = kScanTimeout);
  ~WifiSetup() override;

  void switchToWiFi();
  void switchToBluetooth();

  /// The scanning panel while a scan runs, else null.
  QWidget* scanPanel() const;
  bool scanning() const { return scanTimer_ != nullptr; }

  /// The network picker's accessory: a list of networks over a password
  /// field (the alert's first responder). Exposed for tests and screenshots.
  static QWidget* makePickerAccessory(const QStringList& networks);

 signals:
  /// The flow ended (an alert was answered), for tests.
  void flowEnded();

 private:
  void showScanningPanel();
  void pollScan();
  void endScan();
  void showNetworkPicker(const QStringList& networks);
  void showScanError(const QString& message);
  void triggerLocalNetworkPermission();

  std::chrono::milliseconds scanTimeout_;
  QPointer<ScanningPanel> scanPanel_;
  QTimer* scanTimer_ = nullptr;
  QDateTime scanDeadline_;
};

/// The floating "Scanning for Wi-Fi networks…" panel with its spinner.
class ScanningPanel : public QWidget {
  Q_OBJECT
 public:
  explicit ScanningPanel(QWidget* parent = nullptr);
  int spinnerStep() const { return step_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer spin_;
  int step_ = 0;
};
