#include "ClaudeSignIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "Paths.h"
#include "SystemLog.h"
#include "platform/settings.h"

namespace claude_signin {
namespace {

constexpr const char* kKeychainFailurePrefix = "Could not save Claude sign-in: ";
// What the platform's JSON decoder says when a 200 answer is not a token
// answer. Never quotes the body: it holds tokens.
constexpr const char* kJsonMissing = "The data couldn't be read because it is missing.";
constexpr const char* kJsonMalformed = "The data couldn't be read because it isn't in the correct format.";
constexpr const char* kTimedOut = "The request timed out.";
// Lifetimes are capped so that the expiry stays a four-digit year.
constexpr std::int64_t kLatestExpiryUnix = 253402300799;  // 9999-12-31T23:59:59Z

QString base64url(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QUrl withPath(const std::string& base, const char* path) { return QUrl(QString::fromStdString(base) + path); }

// Percent-encodes a query name or value: unreserved characters and the
// query-safe ":", "/", "?", "@" and the harmless sub-delimiters stay;
// "&", "=", "+", "#", "%" and spaces are encoded so that the value keeps its
// meaning.
QByteArray encodeQueryPart(const QString& s) { return QUrl::toPercentEncoding(s, ":/?@!$'()*,;"); }

struct QueryItem {
  QString name;
  std::optional<QString> value;  // absent for an item without "="
};

std::vector<QueryItem> queryItems(const QString& encodedQuery) {
  std::vector<QueryItem> items;
  for (const QString& part : encodedQuery.split(u'&')) {
    qsizetype eq = part.indexOf(u'=');
    QueryItem item;
    if (eq < 0) {
      item.name = QUrl::fromPercentEncoding(part.toUtf8());
    } else {
      item.name = QUrl::fromPercentEncoding(part.left(eq).toUtf8());
      item.value = QUrl::fromPercentEncoding(part.mid(eq + 1).toUtf8());
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<ApprovalCode> codeFromAddress(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || !url.hasQuery()) return std::nullopt;
  QString query = url.query(QUrl::FullyEncoded);
  if (query.isEmpty()) return std::nullopt;
  auto items = queryItems(query);
  const QueryItem* code = nullptr;
  const QueryItem* state = nullptr;
  for (const auto& item : items) {
    if (code == nullptr && item.name == u"code") code = &item;
    if (state == nullptr && item.name == u"state") state = &item;
  }
  if (code == nullptr || !code->value) return std::nullopt;
  ApprovalCode out{*code->value, std::nullopt};
  if (state != nullptr && state->value) out.state = *state->value;
  return out;
}

// The exchange body as an upload that can be read once only. The code in it
// is single-use: when the connection drops after the request went out, Qt
// would send the same request again on a new connection; with a body it
// cannot rewind, it ends the reply with ContentReSendError instead.
class OneShotBody : public QIODevice {
 public:
  explicit OneShotBody(QByteArray bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return true; }
  bool reset() override { return false; }
  bool atEnd() const override { return pos_ >= bytes_.size() && QIODevice::atEnd(); }
  qint64 bytesAvailable() const override { return bytes_.size() - pos_ + QIODevice::bytesAvailable(); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 n = std::min<qint64>(maxSize, bytes_.size() - pos_);
    if (n <= 0) return -1;
    std::memcpy(data, bytes_.constData() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray bytes_;
  qint64 pos_ = 0;
};

// What went wrong on the way to the token endpoint, in the user's words.
// Qt's own texts ("Connection closed", "Host ... not found") name no
// service and say nothing of what to do.
QString transportText(QNetworkReply::NetworkError error, const QString& host, const QString& qtText) {
  const QString server = host.isEmpty() ? QStringLiteral("the Claude server") : host;
  switch (error) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
      return QString::fromLatin1(kTimedOut);
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError:
      return QStringLiteral("The connection to %1 was lost before Claude answered, so the sign-in did not finish. "
                            "Check your internet connection and sign in again with a fresh code.")
          .arg(server);
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("Could not connect to %1: the server refused the connection. "
                            "Check your internet connection and try again.")
          .arg(server);
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("Could not find %1. Check your internet connection and try again.").arg(server);
    case QNetworkReply::SslHandshakeFailedError:
      return QStringLiteral("Could not open a secure connection to %1. Check your internet connection and the "
                            "computer's date and time, then try again.")
          .arg(server);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return QStringLiteral("The computer is not connected to the internet. Connect and try again.");
    default:
      return QStringLiteral("Could not reach %1 (%2). Check your internet connection and try again.")
          .arg(server, qtText);
  }
}

SignInError fileError(const QString& what, int err) {
  return {SignInError::Kind::FileSystem,
          QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(err)))};
}

std::int64_t systemNow() { return QDateTime::currentSecsSinceEpoch(); }

}  // namespace

Endpoints defaultEndpoints() {
  const std::string platform = settings::claude_platform_url();
  return Endpoints{
      withPath(settings::claude_signin_url(), "/cai/oauth/authorize"),
      withPath(platform, "/v1/oauth/token"),
      QString::fromStdString(platform) + "/oauth/code/callback",
      QString::fromStdString(settings::oauth_client_id()),
      {QStringLiteral("user:profile"), QStringLiteral("user:inference")},
  };
}

std::expected<QString, SignInError> makeVerifier(const Texts& texts, const secure_random::Source& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random || !random(bytes)) return std::unexpected(SignInError{SignInError::Kind::RandomFailed, texts.randomFailed});
  return base64url(QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

QString challenge(const QString& verifier) {
  return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

std::expected<Flow, SignInError> makeFlow(const Endpoints& endpoints, const Texts& texts,
                                          const secure_random::Source& random) {
  auto verifier = makeVerifier(texts, random);
  if (!verifier) return std::unexpected(verifier.error());

  // The state is a version-4 UUID drawn from the same generator.
  std::array<std::uint8_t, 16> uuid{};
  if (!random(uuid)) return std::unexpected(SignInError{SignInError::Kind::RandomFailed, texts.randomFailed});
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  QString state = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(uuid.data()), uuid.size()))
                      .toString(QUuid::WithoutBraces)
                      .toUpper();

  const std::pair<const char*, QString> items[] = {
      {"code", QStringLiteral("true")},
      {"client_id", endpoints.clientId},
      {"response_type", QStringLiteral("code")},
      {"redirect_uri", endpoints.redirectURI},
      {"scope", endpoints.scopes.join(u' ')},
      {"code_challenge", challenge(*verifier)},
      {"code_challenge_method", QStringLiteral("S256")},
      {"state", state},
  };
  QByteArray query;
  for (const auto& [name, value] : items) {
    if (!query.isEmpty()) query += '&';
    query += encodeQueryPart(QString::fromLatin1(name)) + '=' + encodeQueryPart(value);
  }

  QUrl url = endpoints.authorizeBase;
  const bool baseUsable = url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
  if (baseUsable) url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  if (!baseUsable || !url.isValid())
    return std::unexpected(SignInError{SignInError::Kind::BadAuthorizeURL, texts.badAuthorizeURL});
  return Flow{*verifier, state, url};
}

ApprovalCode cleanApprovalCode(const QString& pasted) {
  const QString text = pasted.trimmed();
  if (auto fromAddress = codeFromAddress(text)) return *fromAddress;
  qsizetype hash = text.indexOf(u'#');
  if (hash < 0) return {text, std::nullopt};
  ApprovalCode out{text.left(hash).trimmed(), std::nullopt};
  QString state = text.mid(hash + 1).trimmed();
  if (!state.isEmpty()) out.state = state;
  return out;
}

std::optional<SignInError> checkApprovalCode(const ApprovalCode& code, const Flow& flow, const Texts& texts) {
  if (code.code.isEmpty()) return SignInError{SignInError::Kind::TokenRejected, texts.emptyCode};
  if (code.state && *code.state != flow.state)
    return SignInError{SignInError::Kind::WrongCodeWindow, texts.wrongCodeWindow};
  return std::nullopt;
}

QString exchangeErrorMessage(const QByteArray& body, const Texts& texts) {
  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
  if (perr.error != QJsonParseError::NoError || !doc.isObject()) return texts.rejectedGeneral;
  QJsonValue error = doc.object().value(QStringLiteral("error"));
  if (!error.isObject()) return texts.rejectedGeneral;
  QJsonObject obj = error.toObject();
  QString type = obj.value(QStringLiteral("type")).toString();
  QString message = obj.value(QStringLiteral("message")).toString();
  if (type == u"rate_limit_error" || message.contains(u"rate", Qt::CaseInsensitive)) return texts.rejectedNewest;
  return texts.rejectedGeneral;
}

std::expected<TokenResponse, SignInError> decodeTokenResponse(const QByteArray& body) {
  const auto malformed = [] { return std::unexpected(SignInError{SignInError::Kind::Json, kJsonMalformed}); };
  QJsonParseError perr{};
  QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
  if (perr.error != QJsonParseError::NoError || !doc.isObject()) return malformed();
  const QJsonObject obj = doc.object();

  // An optional member may be absent or null; present with another type it
  // makes the whole answer unreadable.
  bool typeMismatch = false;
  auto optText = [&](const char* key) -> std::optional<QString> {
    QJsonValue v = obj.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) {
      typeMismatch = true;
      return std::nullopt;
    }
    return v.toString();
  };

  QJsonValue access = obj.value(QStringLiteral("access_token"));
  if (access.isUndefined() || access.isNull())
    return std::unexpected(SignInError{SignInError::Kind::Json, kJsonMissing});
  if (!access.isString()) return malformed();
  // An empty token signs nobody in: the engine would refuse the saved
  // credential, so the answer counts as one without a token.
  if (access.toString().isEmpty()) return std::unexpected(SignInError{SignInError::Kind::Json, kJsonMissing});

  TokenResponse out;
  out.accessToken = access.toString();
  out.refreshToken = optText("refresh_token");
  out.tokenType = optText("token_type");
  out.scope = optText("scope");
  QJsonValue expires = obj.value(QStringLiteral("expires_in"));
  if (!expires.isUndefined() && !expires.isNull()) {
    // A whole number that fits 64 bits; 3600.0 counts, 3600.5 does not.
    // toInteger falls back to its argument for anything else, so two
    // different fall-backs tell the cases apart.
    if (!expires.isDouble() || expires.toInteger(0) != expires.toInteger(1)) return malformed();
    out.expiresIn = expires.toInteger(0);
  }
  if (typeMismatch) return malformed();
  return out;
}

std::expected<TokenResponse, SignInError> exchange(const QString& code, const Flow& flow, const Endpoints& endpoints,
                                                   const Texts& texts, std::chrono::milliseconds timeout) {
  QNetworkRequest request(endpoints.tokenURL);
  request.setTransferTimeout(static_cast<int>(timeout.count()));
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("Content-Type", "application/json");

  QJsonObject body{
      {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
      {QStringLiteral("code"), code},
      {QStringLiteral("state"), flow.state},
      {QStringLiteral("redirect_uri"), endpoints.redirectURI},
      {QStringLiteral("client_id"), endpoints.clientId},
      {QStringLiteral("code_verifier"), flow.verifier},
  };

  // Sent once, on one HTTP/1.1 connection of its own: no pipelining, and a
  // body that cannot be sent a second time (OneShotBody).
  const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
  request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
  request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, false);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  QNetworkAccessManager manager;
  auto* upload = new OneShotBody(bytes, &manager);
  QNetworkReply* reply = manager.post(request, upload);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QByteArray answer = reply->isOpen() ? reply->readAll() : QByteArray();
  const QNetworkReply::NetworkError netError = reply->error();
  const QString netText = reply->errorString();
  delete reply;

  if (!status.isValid()) {
    // No HTTP answer at all. Qt reports its own time-out as a cancel.
    return std::unexpected(
        SignInError{SignInError::Kind::Transport, transportText(netError, endpoints.tokenURL.host(), netText)});
  }
  if (status.toInt() != 200)
    return std::unexpected(SignInError{SignInError::Kind::TokenRejected, exchangeErrorMessage(answer, texts)});
  return decodeTokenResponse(answer);
}

QByteArray credentialRecord(const TokenResponse& response, std::int64_t nowUnix, const QStringList& defaultScopes) {
  std::int64_t lifetime = response.expiresIn ? std::max<std::int64_t>(*response.expiresIn, 60) : 3600;
  std::int64_t expiry = nowUnix > kLatestExpiryUnix - lifetime ? kLatestExpiryUnix : nowUnix + lifetime;
  QString expiresAt = QDateTime::fromSecsSinceEpoch(expiry, Qt::UTC).toString(Qt::ISODate);

  QStringList scopes;
  if (response.scope) {
    QString piece;
    for (QChar c : *response.scope) {
      if (c.isSpace()) {
        if (!piece.isEmpty()) scopes << piece;
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.isEmpty()) scopes << piece;
  }
  if (scopes.isEmpty()) scopes = defaultScopes;

  QJsonObject record{
      {QStringLiteral("accessToken"), response.accessToken},
      {QStringLiteral("expiresAt"), expiresAt},
      {QStringLiteral("tokenType"), response.tokenType.value_or(QStringLiteral("Bearer"))},
      {QStringLiteral("scopes"), QJsonArray::fromStringList(scopes)},
  };
  if (response.refreshToken && !response.refreshToken->isEmpty())
    record.insert(QStringLiteral("refreshToken"), *response.refreshToken);
  return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

std::expected<void, SignInError> saveCredentialFile(const QByteArray& record, const std::filesystem::path& folder) {
  if (folder.empty() || folder.is_relative())
    return std::unexpected(SignInError{SignInError::Kind::FileSystem, QStringLiteral("No home folder to save the Claude sign-in in")});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fileError(QStringLiteral("Could not create the folder %1").arg(QString::fromStdString(folder.string())), ec.value()));

  const std::filesystem::path target = folder / kCredentialFileName;
  std::string tmpl = (folder / (std::string(".") + kCredentialFileName + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600, so the tokens are never readable
  // by others, not even for a moment.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  const QString fileName = QString::fromStdString(target.string());
  if (fd < 0) return std::unexpected(fileError(QStringLiteral("Could not save %1").arg(fileName), errno));

  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(fileError(QStringLiteral("Could not save %1").arg(fileName), err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = record.constData();
  std::size_t left = static_cast<std::size_t>(record.size());
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(errno);
  if (::chmod(target.c_str(), 0600) != 0)
    return std::unexpected(fileError(QStringLiteral("Could not protect %1").arg(fileName), errno));
  return {};
}

std::expected<void, SignInError> saveKeychain(const QByteArray& record, keychain::Keychain& keychain) {
  // Drop every earlier item first; a missing one is fine.
  (void)keychain.delete_password(kKeychainService, kKeychainAccount);
  auto added = keychain.write_password(kKeychainService, kKeychainAccount, record.toStdString());
  if (!added) {
    QString message = QString::fromStdString(added.error());
    if (message.isEmpty()) message = QStringLiteral("Keychain error");
    return std::unexpected(SignInError{SignInError::Kind::Keychain, kKeychainFailurePrefix + message});
  }
  return {};
}

std::expected<void, SignInError> save(const TokenResponse& response, const Storage& storage,
                                      const QStringList& defaultScopes) {
  const std::int64_t now = storage.nowUnix ? storage.nowUnix() : systemNow();
  const QByteArray record = credentialRecord(response, now, defaultScopes);
  const std::filesystem::path folder =
      storage.supportFolder.empty() ? std::filesystem::path(Paths::supportFolder().toStdString()) : storage.supportFolder;
  if (auto saved = saveCredentialFile(record, folder); !saved) return saved;
  keychain::Keychain& store = storage.keychain != nullptr ? *storage.keychain : keychain::current();
  if (auto copied = saveKeychain(record, store); !copied) {
    const QString line = QStringLiteral("Claude keychain backup failed: ") + copied.error().text;
    if (storage.log) storage.log(line);
    else SystemLog::write(line);
  }
  return {};
}

}  // namespace claude_signin
