/*
 * Runs the sign-in in two steps around the claude_signin helpers. begin builds a flow from the
 * endpoints and the fixed texts and hands back its authorize address. complete takes the pasted
 * code and, on a worker thread, cleans it, checks it against a copy of the flow, exchanges it and
 * saves the answer through storage. The first step that fails sets the error, and the outcome
 * comes back as a queued call on qApp's thread.
 */
#include "ClaudeAuth.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <memory>
#include <thread>


namespace {

ClaudeAuth::AuthError fromSignIn(const claude_signin::SignInError& e) {
  using K = claude_signin::SignInError::Kind;
  using C = ClaudeAuth::AuthError::Case;
  // Kinds without a case of their own fall through to other; the helper's text is kept unchanged
  // either way.
  C c = C::other;
  switch (e.kind) {
    case K::TokenRejected: c = C::rejected; break;
    case K::Keychain: c = C::keychain; break;
    case K::RandomFailed: c = C::random; break;
    case K::BadAuthorizeURL: c = C::badURL; break;
    case K::WrongCodeWindow: c = C::wrongWindow; break;
    default: break;
  }
  return {c, e.text};
}

}  // namespace

const claude_signin::Texts& ClaudeAuth::texts() {
  static const claude_signin::Texts t{
      QStringLiteral("Could not start a secure sign-in."),
      QStringLiteral("Could not build the Claude approval link."),
      QStringLiteral("No code was pasted."),
      QStringLiteral("That code came from a different sign-in. Copy the newest code Claude shows."),
      QStringLiteral("Claude rejected the code. Choose Back, then try once more with a fresh code."),
      QStringLiteral("Claude rejected that code. Copy the newest code Claude shows and try again."),
  };
  return t;
}

const QString& ClaudeAuth::noFlowText() {
  static const QString t = QStringLiteral("Choose Connect Claude first, then paste the code.");
  return t;
}

ClaudeAuth::ClaudeAuth() {
  const claude_signin::Endpoints e = claude_signin::defaultEndpoints();
  clientId = e.clientId;
  authorizeBase = e.authorizeBase;
  tokenURL = e.tokenURL;
  redirectURI = e.redirectURI;
}

claude_signin::Endpoints ClaudeAuth::endpoints() const {
  return claude_signin::Endpoints{authorizeBase, tokenURL, redirectURI, clientId, scopes};
}

std::expected<QUrl, ClaudeAuth::AuthError> ClaudeAuth::begin() {
  auto made = claude_signin::makeFlow(endpoints(), texts());
  if (!made) return std::unexpected(fromSignIn(made.error()));
  flow = *made;
  return flow->authorizeURL;
}

void ClaudeAuth::complete(const QString& pasted, std::function<void(std::optional<AuthError>)> done) {
  if (!flow) {
    done(AuthError{AuthError::Case::noFlow, noFlowText()});
    return;
  }
  // The worker gets copies; `flow` itself is only touched on this thread.
  const Flow taken = *flow;
  const claude_signin::Endpoints ep = endpoints();
  const claude_signin::Storage store = storage;
  const QStringList defaultScopes = scopes;
  auto finish = std::make_shared<std::function<void(std::optional<AuthError>)>>(std::move(done));
  // The weak copy of alive_ lets the queued completion tell whether this object is gone before it
  // touches flow or calls done.
  std::weak_ptr<int> alive = alive_;
  std::thread([this, alive, pasted, taken, ep, store, defaultScopes, finish] {
    std::optional<AuthError> error;
    // The steps are chained so the first failure stops the rest: a refused code is never
    // exchanged, and a failed exchange is never saved.
    const claude_signin::ApprovalCode code = claude_signin::cleanApprovalCode(pasted);
    if (auto refused = claude_signin::checkApprovalCode(code, taken, texts())) {
      error = fromSignIn(*refused);
    } else if (auto answer = claude_signin::exchange(code.code, taken, ep, texts()); !answer) {
      error = fromSignIn(answer.error());
    } else if (auto saved = claude_signin::save(*answer, store, defaultScopes); !saved) {
      error = fromSignIn(saved.error());
    }
    QMetaObject::invokeMethod(
        qApp,
        [this, alive, error, finish] {
          if (alive.expired()) return;
          // A success clears flow, so another paste gets the noFlow error until begin runs again;
          // a failure keeps the flow for a retry with a fresh code.
          if (!error) flow.reset();
          (*finish)(error);
        },
        Qt::QueuedConnection);
  }).detach();
}
