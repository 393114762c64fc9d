/*
 * Runs one Claude sign-in on the main thread as a chain of modal alerts: an explanation, the
 * browser opened at the flow's authorize address, and a paste field. The pasted code is cleaned
 * and checked against the flow before any network call. The exchange and the save then run on a
 * QThread, and their result is queued back to finish on the main thread. active_ blocks
 * overlapping runs from start until finish or any early exit, and alive_ lets a late worker result
 * be dropped once the controller is gone.
 */
#include "ClaudeSignInController.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QThread>

#include "Alert.h"
#include "SystemLog.h"
#include "platform/workspace.h"

using claude_signin::SignInError;

namespace {

const char* kOpenClaude = "Open Claude";
const char* kCancel = "Cancel";
const char* kSaveSignIn = "Save Sign-In";

}  // namespace

const claude_signin::Texts& ClaudeSignInController::texts() {
  // A function-local static is built on the first call, and the returned reference stays valid for
  // the whole program, including on the worker thread.
  static const claude_signin::Texts t{
      QStringLiteral("Could not create a secure login request."),
      QStringLiteral("Could not create the Claude approval link."),
      QStringLiteral("No Claude code was pasted."),
      QStringLiteral("That Claude code came from a different sign-in window. Choose Sign in to Claude and paste the "
                     "newest code."),
      QStringLiteral("Claude rejected the approval code. Choose Sign in to Claude and try once more with a fresh code."),
      QStringLiteral("Claude rejected that approval code. Choose Sign in to Claude and paste the newest code Claude "
                     "shows."),
  };
  return t;
}

QString ClaudeSignInController::explanation() {
  return QStringList{
      QStringLiteral("A quick round trip:"),
      QString(),
      QStringLiteral("1.  Claude opens in your browser."),
      QStringLiteral("2.  You approve VOLKEN."),
      QStringLiteral("3.  Claude shows you a code \u2014 copy it."),
      QStringLiteral("4.  Come back to VOLKEN and paste it."),
      QString(),
      QStringLiteral("Your browser may open in another window, screen, or Space. When you have the code, switch back "
                     "to VOLKEN."),
  }
      .join(u'\n');
}

ClaudeSignInController::ClaudeSignInController() : ClaudeSignInController(Options{}) {}

// Only the lifetime of alive_ matters: the worker holds a weak_ptr to it, never its value.
ClaudeSignInController::ClaudeSignInController(Options options)
    : options_(std::move(options)), alive_(std::make_shared<int>(0)) {
  // A caller-supplied opener, for example in a test, is kept as given; only a missing one gets the
  // workspace default.
  if (!options_.openBrowser) {
    // Whether a browser really opened is not looked at.
    options_.openBrowser = [](const QString& url) { (void)workspace::open(url.toStdString()); };
  }
}

ClaudeSignInController::~ClaudeSignInController() = default;

void ClaudeSignInController::showError(const QString& text) {
  Alert alert;
  alert.setMessageText(text);
  alert.addButton(QStringLiteral("OK"));
  AlertPresenter::current().present(alert);
}

void ClaudeSignInController::showSuccess() {
  Alert alert;
  alert.setMessageText(QStringLiteral("Claude is connected"));
  alert.setInformativeText(QStringLiteral("VOLKEN can now show your Claude usage."));
  alert.addButton(QStringLiteral("Done"));
  AlertPresenter::current().present(alert);
}

void ClaudeSignInController::start(Completion completion) {
  // A second call while a run is active returns at once, and its completion is never called.
  if (active_) return;
  active_ = true;

  auto flow = claude_signin::makeFlow(options_.endpoints, texts(), options_.random);
  // If no flow can be made, the error text is shown and active_ is cleared, so the user can try
  // again.
  if (!flow) {
    active_ = false;
    showError(flow.error().text);
    return;
  }

  {
    Alert explain;
    explain.setMessageText(QStringLiteral("Sign in to Claude"));
    explain.setInformativeText(explanation());
    explain.addButton(kOpenClaude);
    explain.addButton(kCancel);
    // present returns the index of the pressed button. 0 is "Open Claude", the first one added;
    // any other result, including Cancel, ends the run without calling the completion.
    if (AlertPresenter::current().present(explain) != 0) {
      active_ = false;
      return;
    }
  }

  options_.openBrowser(flow->authorizeURL.toString(QUrl::FullyEncoded));

  QString pasted;
  {
    Alert paste;
    paste.setMessageText(QStringLiteral("Paste your Claude code"));
    paste.setInformativeText(
        QStringLiteral("Approve VOLKEN in the browser, copy the code Claude gives you, then come back here and paste it."));
    paste.addButton(kSaveSignIn);
    paste.addButton(kCancel);
    auto* field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Paste Claude code"));
    field->setFixedSize(360, 24);
    paste.setAccessoryView(field);
    paste.setInitialFirstResponder(field);
    // As before, only index 0 ("Save Sign-In") continues. The field's text is read after the alert
    // closes, while paste is still in scope.
    if (AlertPresenter::current().present(paste) != 0) {
      active_ = false;
      return;
    }
    pasted = field->text();
  }

  const claude_signin::ApprovalCode code = claude_signin::cleanApprovalCode(pasted);
  // A refused code shows its text and sends nothing over the network.
  if (auto refused = claude_signin::checkApprovalCode(code, *flow, texts())) {
    active_ = false;
    showError(refused->text);
    return;
  }

  // The exchange blocks on its own event loop; the save touches the disk and
  // the keychain. Both run on a worker thread; the outcome is queued back to
  // the main thread.
  std::weak_ptr<int> alive = alive_;
  // options, flow and code are captured by value, so the worker never reads controller members.
  // this is used only inside the queued lambda, behind the alive check.
  QThread* worker = QThread::create([options = options_, flow = *flow, code = code.code, completion, alive, this] {
    std::expected<void, SignInError> result;
    auto tokens = claude_signin::exchange(code, flow, options.endpoints, texts(), options.exchangeTimeout);
    if (!tokens)
      result = std::unexpected(tokens.error());
    else
      result = claude_signin::save(*tokens, options.storage, options.endpoints.scopes);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, result, completion] {
          // The queued lambda and the controller's destruction both run on the main thread, so
          // lock() cannot succeed for a controller that is being destroyed.
          if (alive.lock()) finish(result, completion);
        },
        Qt::QueuedConnection);
  });
  // The thread object deletes itself once its function has returned.
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void ClaudeSignInController::finish(const std::expected<void, SignInError>& result, const Completion& completion) {
  // active_ is cleared before the alerts and the completion, so a completion that starts something
  // new sees no run in progress.
  active_ = false;
  if (result) {
    showSuccess();
    if (completion) completion(true);
    return;
  }
  // A failure is logged with the same text the alert then shows.
  SystemLog::write(QStringLiteral("Claude sign-in failed: ") + result.error().text);
  showError(result.error().text);
  if (completion) completion(false);
}
