#pragma once
// The installer's Claude sign-in: the shared protocol (claude_signin) with
// the installer's own texts, and a pending attempt kept from `begin` until a
// code is used successfully or the page cancels, so that after a rejected
// code the user can paste the newer one from the same browser visit.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "ClaudeSignIn.h"

class ClaudeAuth {
 public:
  using Flow = claude_signin::Flow;
  using TokenResponse = claude_signin::TokenResponse;

  struct AuthError {
    enum class Case { rejected, keychain, random, badURL, wrongWindow, noFlow, other };
    Case kind;
    QString message;
    const QString& text() const { return message; }
  };

  /// The installer's texts for the protocol's failures.
  static const claude_signin::Texts& texts();
  static const QString& noFlowText();

  ClaudeAuth();

  QString clientId;
  QUrl authorizeBase;
  QUrl tokenURL;
  QString redirectURI;
  QStringList scopes{QStringLiteral("user:profile"), QStringLiteral("user:inference")};
  QString keychainService = QString::fromLatin1(claude_signin::kKeychainService);
  QString keychainAccount = QString::fromLatin1(claude_signin::kKeychainAccount);
  QString credentialsFileName = QString::fromLatin1(claude_signin::kCredentialFileName);
  std::optional<Flow> flow;

  /// Where the credential goes (by default the shared support folder and the
  /// process's keychain); tests put their own in.
  claude_signin::Storage storage;

  /// A new pending attempt (replacing any earlier one); its approval address.
  std::expected<QUrl, AuthError> begin();
  /// Checks, exchanges and saves the pasted text away from the main thread
  /// and calls `done` on the main thread: nothing on success, else the error.
  /// The pending attempt is cleared only on success.
  void complete(const QString& pasted, std::function<void(std::optional<AuthError>)> done);
  void cancel() { flow.reset(); }

 private:
  claude_signin::Endpoints endpoints() const;
  // Lets a finished exchange find out that this object has gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
