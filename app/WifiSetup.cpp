/*
 * Runs a Wi-Fi setup flow that asks the engine to scan through a command and learns the outcome
 * only by rereading a JSON file on a timer. readScanResult turns that file into a ScanResult whose
 * defaults mean "keep waiting", and pollScan picks the next step from it. endScan tears down the
 * timer and the floating ScanningPanel before either alert is presented. Each alert returns the
 * chosen button index from AlertPresenter, after which the flow sends a command, restarts, or
 * emits flowEnded. A non-null scanTimer_ is what marks a running scan.
 */
#include "WifiSetup.h"

#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>

#include "Alert.h"
#include "BoundedJson.h"
#include "Commands.h"
#include "Paths.h"
#include "RegularFile.h"

namespace {

// The same path is removed at the start of each scan and reread by every poll.
QString networksPath() { return Paths::supportFile(QStringLiteral("wifi_networks.json")); }

// The "scanning" default means any field that is missing or has the wrong type leaves pollScan
// waiting for the deadline.
struct ScanResult {
  QString status = QStringLiteral("scanning");
  QStringList networks;
  QString error;
};

// A missing, unreadable or malformed file reads as "still scanning".
ScanResult readScanResult() {
  ScanResult r;
  // Reads with a size limit of 1 << 20 (1,048,576) bytes; when nothing comes back, the defaults
  // are returned.
  const auto bytes = regularfile::read(networksPath(), 1 << 20);
  if (!bytes) return r;
  auto v = parseBoundedJson(std::string_view(bytes->constData(), static_cast<size_t>(bytes->size())));
  if (!v || !v->is_object()) return r;
  if (auto it = v->find("status"); it != v->end() && it->is_string())
    r.status = QString::fromStdString(it->get<std::string>());
  // The list is taken only if every element is a string. For example, ["Home", 5] leaves networks
  // empty, so an "ok" status with it is not final and polling goes on.
  if (auto it = v->find("networks"); it != v->end() && it->is_array()) {
    QStringList names;
    bool allTexts = true;
    for (const auto& n : *it) {
      if (!n.is_string()) {
        allTexts = false;
        break;
      }
      names << QString::fromStdString(n.get<std::string>());
    }
    if (allTexts) r.networks = names;
  }
  if (auto it = v->find("error"); it != v->end() && it->is_string())
    r.error = QString::fromStdString(it->get<std::string>());
  return r;
}

}  // namespace

// With no parent this is a top-level tool window kept above others, so WifiSetup must delete it
// itself.
ScanningPanel::ScanningPanel(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("VOLKEN"));
  setFixedSize(320, 96);
  // Coordinates of the original layout are from the lower-left corner.
  auto* label = new QLabel(QStringLiteral("Scanning for Wi-Fi networks…"), this);
  // Converts a bottom-up layout to Qt's top-down one: the label's bottom edge sits 38 px above the
  // bottom and it is 18 px tall, so its top is 96 - 38 - 18 = 40.
  label->setGeometry(58, 96 - 38 - 18, 244, 18);
  // At 80 ms per step and 12 steps, the spinner turns once every 960 ms.
  spin_.setInterval(80);
  connect(&spin_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    // Only the 22×22 spinner square at (24, 38) is repainted, not the label.
    update(QRect(24, 96 - 36 - 22, 22, 22));
  });
  spin_.start();
}

void ScanningPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The centre (35, 49) is the middle of the square repainted by the timer.
  const QPointF c(24 + 11, 96 - 36 - 11);
  QColor color = palette().color(QPalette::WindowText);
  for (int i = 0; i < 12; ++i) {
    QColor lc = color;
    // Spoke opacity falls off behind the spoke at index step_ - 1. For step_ = 0, spoke 11 gives
    // (11 + 12 - 0) % 12 = 11 and full opacity, while spoke 0 gives 0 and an alpha of 0.15.
    lc.setAlphaF(0.15 + 0.85 * ((i + 12 - step_) % 12) / 11.0);
    p.setPen(QPen(lc, 2.0, Qt::SolidLine, Qt::RoundCap));
    p.save();
    p.translate(c);
    // Twelve spokes at 30° each make a full circle, and each runs from radius 5 to radius 10.
    p.rotate(i * 30.0);
    p.drawLine(QPointF(0, -5), QPointF(0, -10));
    p.restore();
  }
}

WifiSetup::WifiSetup(QObject* parent, std::chrono::milliseconds scanTimeout)
    : QObject(parent), scanTimeout_(scanTimeout) {}

// The QPointer is already null if endScan's deleteLater has run, so a panel is never deleted
// twice.
WifiSetup::~WifiSetup() {
  if (scanPanel_) delete scanPanel_.data();
}

QWidget* WifiSetup::scanPanel() const { return scanPanel_.data(); }

void WifiSetup::switchToWiFi() {
  // An older result must not be taken for this scan.
  QFile::remove(networksPath());
  Commands::write({{"action", "scan_wifi"}});
  showScanningPanel();
  // With the default kScanTimeout the deadline is 16 s from now, in UTC.
  scanDeadline_ = QDateTime::currentDateTimeUtc().addMSecs(scanTimeout_.count());
  // Dropping any earlier timer keeps a repeated call, such as "Try Again", from leaving two timers
  // polling the same file.
  delete scanTimer_;
  scanTimer_ = new QTimer(this);
  scanTimer_->setInterval(static_cast<int>(kPollInterval.count()));
  connect(scanTimer_, &QTimer::timeout, this, &WifiSetup::pollScan);
  scanTimer_->start();
}

void WifiSetup::switchToBluetooth() { Commands::switchToBluetooth(); }

void WifiSetup::showScanningPanel() {
  // The panel is reused if a scan is still showing one.
  if (!scanPanel_) scanPanel_ = new ScanningPanel;
  // Without a primary screen the panel is shown at its default position.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect g = scanPanel_->frameGeometry();
    g.moveCenter(screen->availableGeometry().center());
    scanPanel_->move(g.topLeft());
  }
  scanPanel_->show();
  scanPanel_->raise();
  scanPanel_->activateWindow();
}

void WifiSetup::pollScan() {
  ScanResult r = readScanResult();
  // Final results are checked before the deadline, so a result that arrives after the deadline
  // still counts as long as it is read before the timed-out branch runs.
  if (r.status == QLatin1String("ok") && !r.networks.isEmpty()) {
    endScan();
    showNetworkPicker(r.networks);
  } else if (r.status == QLatin1String("empty") || r.status == QLatin1String("error")) {
    // An "empty" or "error" status with no error text falls back to the generic message.
    endScan();
    showScanError(r.error.isEmpty() ? QStringLiteral("No networks found.") : r.error);
  } else if (QDateTime::currentDateTimeUtc() > scanDeadline_) {
    endScan();
    showScanError(QStringLiteral(
        "Scan timed out. Make sure the unit is on and connected over Bluetooth, then try again."));
  }
}

// deleteLater, not delete, because this runs from inside the timer's own timeout handler.
void WifiSetup::endScan() {
  if (scanTimer_) {
    scanTimer_->stop();
    scanTimer_->deleteLater();
    scanTimer_ = nullptr;
  }
  if (scanPanel_) {
    scanPanel_->hide();
    scanPanel_->deleteLater();
  }
  // Cleared even when the panel was already gone, so scanPanel() reports null once the scan ends.
  scanPanel_ = nullptr;
}

// The returned widget has no parent, so the caller owns it.
QWidget* WifiSetup::makePickerAccessory(const QStringList& networks) {
  auto* view = new QWidget;
  view->setFixedSize(280, 64);
  // From the lower-left corner: the list at (0, 34), the field at (0, 2).
  auto* list = new QComboBox(view);
  list->setObjectName(QStringLiteral("networks"));
  // Bottom-up placement again: 64 - 34 - 26 = 4 for the list here and 64 - 2 - 24 = 38 for the
  // password field below.
  list->setGeometry(0, 64 - 34 - 26, 280, 26);
  list->addItems(networks);
  // An empty list has no selection, so showNetworkPicker treats Connect as sending nothing.
  list->setCurrentIndex(networks.isEmpty() ? -1 : 0);
  auto* pass = new QLineEdit(view);
  pass->setObjectName(QStringLiteral("password"));
  pass->setEchoMode(QLineEdit::Password);
  pass->setPlaceholderText(QStringLiteral("Wi-Fi password"));
  pass->setGeometry(0, 64 - 2 - 24, 280, 24);
  return view;
}

void WifiSetup::showNetworkPicker(const QStringList& networks) {
  Alert alert;
  alert.setMessageText(QStringLiteral("Connect your unit to Wi-Fi"));
  alert.setInformativeText(
      QStringLiteral("Pick your network and enter its password. The unit joins it for longer range, and you can "
                     "switch back to Bluetooth anytime."));
  alert.addButton(QStringLiteral("Connect"));
  alert.addButton(QStringLiteral("Cancel"));
  QWidget* view = makePickerAccessory(networks);
  alert.setAccessoryView(view);
  // The children are looked up by the object names set in makePickerAccessory, so the two must be
  // renamed together.
  auto* list = view->findChild<QComboBox*>(QStringLiteral("networks"));
  auto* pass = view->findChild<QLineEdit*>(QStringLiteral("password"));
  alert.setInitialFirstResponder(pass);

  // The answer is the index of a button in the order it was added: 0 is Connect and 1 is Cancel.
  const int answer = AlertPresenter::current().present(alert);
  if (answer == 0) {
    const QString ssid = list->currentIndex() >= 0 ? list->currentText() : QString();
    // Connect without a network sends no command, while an empty password is sent as is.
    if (!ssid.isEmpty()) {
      triggerLocalNetworkPermission();
      Commands::write({{"action", "wifi"}, {"ssid", ssid.toStdString()}, {"pass", pass->text().toStdString()}});
    }
  }
  // Emitted after Connect and after Cancel alike.
  emit flowEnded();
}

void WifiSetup::showScanError(const QString& message) {
  Alert alert;
  alert.setMessageText(QStringLiteral("Couldn't scan for networks"));
  alert.setInformativeText(message);
  alert.addButton(QStringLiteral("Try Again"));
  alert.addButton(QStringLiteral("Cancel"));
  const int answer = AlertPresenter::current().present(alert);
  if (answer == 0) {
    // Retrying returns without flowEnded. The restarted flow emits it when its own alert is
    // answered.
    switchToWiFi();
    return;
  }
  emit flowEnded();
}

// On macOS a local-network browse makes the system ask the user for the
// local-network permission before the unit is reached over Wi-Fi. Linux has
// no such permission: nothing to do.
void WifiSetup::triggerLocalNetworkPermission() {}
