#pragma once
// The Claude sign-in both apps run: OAuth 2.0 authorization code with PKCE
// (S256), no local listener. The browser shows an approval code, the user
// pastes it (or the whole callback address) back, and the code is exchanged
// for tokens, which are saved as claude_oauth.json in the support folder and
// as the keychain item "VOLKEN Claude OAuth" / "default". The engine reads
// that credential and refreshes it.
//
// Each app drives these steps with its own dialogs and gives its own texts
// (`Texts`). Nothing here shows anything; failures come back as `SignInError`
// whose text is what the user sees. No token, verifier or pasted code is ever
// put into an error text or a log line.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/keychain.h"
#include "platform/secure_random.h"

namespace claude_signin {

inline constexpr const char* kKeychainService = "VOLKEN Claude OAuth";
inline constexpr const char* kKeychainAccount = "default";
inline constexpr const char* kCredentialFileName = "claude_oauth.json";
/// The code exchange gives up when no data moved for this long.
inline constexpr std::chrono::milliseconds kExchangeTimeout{60000};
/// The whole code exchange, connecting included, ends after this long even
/// while bytes still trickle in: a real one takes a second or two, its
/// answer is a few hundred bytes.
inline constexpr std::chrono::milliseconds kExchangeDeadline{120000};
/// The most of a token endpoint's answer that is read: a real one is a few
/// hundred bytes. Reading stops once an answer passes it, and the answer
/// counts as unreadable.
inline constexpr qsizetype kMaxTokenAnswerBytes = 64 * 1024;

/// Where the protocol talks to. `defaultEndpoints` takes the hosts and the
/// client id from the build settings (with their environment overrides).
struct Endpoints {
  QUrl authorizeBase;   // <sign-in host>/cai/oauth/authorize
  QUrl tokenURL;        // <platform host>/v1/oauth/token
  QString redirectURI;  // <platform host>/oauth/code/callback
  QString clientId;
  QStringList scopes;   // "user:profile", "user:inference"
};
Endpoints defaultEndpoints();

/// The user-facing texts that differ between the two apps.
struct Texts {
  QString randomFailed;      // the secure generator failed
  QString badAuthorizeURL;   // the approval address could not be formed
  QString emptyCode;         // nothing was pasted
  QString wrongCodeWindow;   // the pasted state belongs to another attempt
  QString rejectedGeneral;   // the token endpoint refused the code
  QString rejectedNewest;    // ... and the answer names a rate limit
};

struct SignInError {
  enum class Kind {
    TokenRejected,    // refused by the token endpoint, or an empty paste
    Keychain,         // the keychain copy could not be written
    RandomFailed,
    BadAuthorizeURL,
    WrongCodeWindow,
    Transport,        // no answer: network failure or time-out
    Json,             // a 200 answer that is not a token answer
    FileSystem,       // the credential file could not be written
  };
  Kind kind;
  QString text;  // what the user sees
};

/// One sign-in attempt.
struct Flow {
  QString verifier;   // PKCE code verifier, 43 base64url characters
  QString state;      // upper-case UUID text
  QUrl authorizeURL;  // the address the browser opens
};

/// What the user pasted, cleaned.
struct ApprovalCode {
  QString code;                  // may be empty
  std::optional<QString> state;  // present when the paste carried one
};

/// A successful answer of the token endpoint.
struct TokenResponse {
  QString accessToken;
  std::optional<QString> refreshToken;
  std::optional<std::int64_t> expiresIn;  // seconds
  std::optional<QString> tokenType;
  std::optional<QString> scope;           // white-space separated
};

/// 32 secure random bytes as unpadded base64url (43 characters).
std::expected<QString, SignInError> makeVerifier(const Texts& texts,
                                                 const secure_random::Source& random = secure_random::system_source());
/// SHA-256 of the verifier's UTF-8 bytes, unpadded base64url.
QString challenge(const QString& verifier);
/// A fresh verifier, state and authorization address.
std::expected<Flow, SignInError> makeFlow(const Endpoints& endpoints, const Texts& texts,
                                          const secure_random::Source& random = secure_random::system_source());
/// Trims the pasted text and takes code and state from a callback address
/// (its "code" and "state" query items) or from "code#state".
ApprovalCode cleanApprovalCode(const QString& pasted);
/// The checks made before any request: an empty code is refused with
/// `texts.emptyCode` (kind TokenRejected), a state that differs from the
/// flow's with `texts.wrongCodeWindow`. A code without state passes.
std::optional<SignInError> checkApprovalCode(const ApprovalCode& code, const Flow& flow, const Texts& texts);

/// Exchanges the code at the token endpoint: one POST through libcurl, sent
/// once (the code is single use), abandoned after `timeout` without any
/// data moving and at `deadline` after the start in any case. Blocks the
/// calling thread, so the apps call it off the main thread. Only
/// status 200 counts; any other answer is TokenRejected with the text of
/// `exchangeErrorMessage`. At most `kMaxTokenAnswerBytes` of the answer are
/// read: a longer 200 answer is a Json error, a longer refusal the general
/// rejection.
std::expected<TokenResponse, SignInError> exchange(const QString& code, const Flow& flow, const Endpoints& endpoints,
                                                   const Texts& texts,
                                                   std::chrono::milliseconds timeout = kExchangeTimeout,
                                                   std::chrono::milliseconds deadline = kExchangeDeadline);
/// `texts.rejectedNewest` when the answer's error object names a rate limit,
/// else `texts.rejectedGeneral`.
QString exchangeErrorMessage(const QByteArray& body, const Texts& texts);
/// Decodes a 200 answer; Json error when it is not one. The answer is read
/// as strictly as the engine reads a credential, so that what is saved is
/// what the engine accepts: valid UTF-8 JSON without raw control bytes or
/// unpaired surrogate escapes, nothing after the value, bounded nesting, at
/// most `kMaxTokenAnswerBytes`; the access token (and a non-empty refresh
/// token) visible ASCII only; token type and scope without control
/// characters (the scope's white-space separators aside).
std::expected<TokenResponse, SignInError> decodeTokenResponse(const QByteArray& body);

/// The credential record the apps save: compact JSON with accessToken,
/// expiresAt (ISO 8601 UTC, whole seconds), tokenType, scopes and, when
/// there is one, refreshToken. `nowUnix` is the moment of saving.
QByteArray credentialRecord(const TokenResponse& response, std::int64_t nowUnix, const QStringList& defaultScopes);

/// Where and how `save` stores the record.
struct Storage {
  std::filesystem::path supportFolder;   // empty: Paths::supportFolder()
  keychain::Keychain* keychain = nullptr;  // nullptr: the process's keychain
  /// The system log (SystemLog::write when empty), handed the message
  /// without the "VOLKEN: " prefix that the log adds.
  std::function<void(const QString&)> log;
  std::function<std::int64_t()> nowUnix;    // defaults to the system clock
};
/// Writes the record to the credential file, then to the keychain. A
/// keychain failure is only logged; a file failure ends the save before the
/// keychain is touched.
std::expected<void, SignInError> save(const TokenResponse& response, const Storage& storage,
                                      const QStringList& defaultScopes);
/// Replaces claude_oauth.json in `folder` atomically, mode 0600 throughout.
std::expected<void, SignInError> saveCredentialFile(const QByteArray& record, const std::filesystem::path& folder);
/// Replaces the keychain item with one holding `record`.
std::expected<void, SignInError> saveKeychain(const QByteArray& record, keychain::Keychain& keychain);

}  // namespace claude_signin
