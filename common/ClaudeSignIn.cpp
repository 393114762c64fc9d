/*
 * Signs a user in to Claude with the OAuth code flow and PKCE, then stores the tokens. makeFlow
 * draws a verifier and a state from the caller's random source and builds the authorize address.
 * The Flow it returns must be kept: checkApprovalCode matches the pasted state against it, and
 * exchange sends its state and verifier with the code. cleanApprovalCode turns pasted text into a
 * code and an optional state. exchange posts once through libcurl, and decodeTokenResponse reads a
 * 200 answer strictly. save turns the tokens into a JSON record, writes it to a private file in
 * the support folder and then copies it into the keychain, where a failure is only logged.
 */
#include "ClaudeSignIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "BoundedJson.h"
#include "Paths.h"
#include "SystemLog.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace claude_signin {
namespace {

// Put before the keychain's own error text in the message the user sees.
constexpr const char* kKeychainFailurePrefix = "Could not save Claude sign-in: ";
// What the platform's JSON decoder says when a 200 answer is not a token
// answer. Never quotes the body: it holds tokens.
constexpr const char* kJsonMissing = "The data couldn't be read because it is missing.";
constexpr const char* kJsonMalformed = "The data couldn't be read because it isn't in the correct format.";
constexpr const char* kTimedOut = "The request timed out.";
// Lifetimes are capped so that the expiry stays a four-digit year.
constexpr std::int64_t kLatestExpiryUnix = 253402300799;  // 9999-12-31T23:59:59Z

// URL-safe Base64 with no '=' padding: the 32 verifier bytes become 43 characters.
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

// Splits on '&' and then at the first '=' before decoding, so an encoded '&' or '=' stays inside
// its value: "code=a%26b&state" gives code "a&b" and a state with no value. A '+' is left as it is
// and not read as a space.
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

// Reads a pasted callback address strictly, and only the first 'code' and the first 'state' count.
// A code with no value, or text that is not an address with a query, gives nothing, and the caller
// then reads the text as a bare code.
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

// What went wrong on the way to the token endpoint, in the user's words.
// The transport's own texts ("Couldn't connect to server") name no service
// and say nothing of what to do.
QString transportText(CURLcode code, bool idle, const QString& host) {
  const QString server = host.isEmpty() ? QStringLiteral("the Claude server") : host;
  // The idle watcher ends the transfer through its callback, so its flag is checked before the
  // code, which then only says the transfer was aborted.
  if (idle) return QString::fromLatin1(kTimedOut);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return QString::fromLatin1(kTimedOut);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return QStringLiteral("The connection to %1 was lost before Claude answered, so the sign-in did not finish. "
                            "Check your internet connection and sign in again with a fresh code.")
          .arg(server);
    case CURLE_COULDNT_CONNECT:
      return QStringLiteral("Could not connect to %1: the server refused the connection. "
                            "Check your internet connection and try again.")
          .arg(server);
    case CURLE_COULDNT_RESOLVE_HOST:
      return QStringLiteral("Could not find %1. Check your internet connection and try again.").arg(server);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return QStringLiteral("Could not open a secure connection to %1. Check your internet connection and the "
                            "computer's date and time, then try again.")
          .arg(server);
    default:
      return QStringLiteral("Could not reach %1 (%2). Check your internet connection and try again.")
          .arg(server, QString::fromUtf8(curl_easy_strerror(code)));
  }
}

// One POST of the exchange, read as it arrives. The code in it is single
// use: the request goes out once, on a connection of its own, and is never
// sent again (no retry on another connection, no redirect followed).
struct Exchanged {
  CURLcode code = CURLE_OK;
  long status = 0;         // 0: no HTTP answer
  bool idle = false;       // nothing moved for the time-out
  bool tooLarge = false;   // the answer passed kMaxTokenAnswerBytes
  QByteArray body;
};

// Shared by both callbacks through their user pointer. Its pointers lead into postOnce's result,
// which outlives curl_easy_perform.
struct Transfer {
  QByteArray* body;
  bool* tooLarge;
  std::chrono::milliseconds idleLimit;
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0, lastUp = 0;
  bool* idle;
};

// Returning fewer bytes than were given makes libcurl stop with a write error; the tooLarge flag
// tells exchange why.
std::size_t takeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body->size() + static_cast<qsizetype>(n) > kMaxTokenAnswerBytes) {
    *t->tooLarge = true;
    return 0;  // ends the transfer at once
  }
  t->body->append(data, static_cast<qsizetype>(n));
  return n;
}

// Progress callback. Any change in bytes sent or received resets the clock, and only when neither
// has moved for idleLimit does it return nonzero, which aborts the transfer.
int watchIdle(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastMoved = now;
    return 0;
  }
  if (now - t->lastMoved < t->idleLimit) return 0;
  *t->idle = true;
  return 1;
}

Exchanged postOnce(const QUrl& url, const QByteArray& body, std::chrono::milliseconds idleLimit,
                   std::chrono::milliseconds deadline) {
  // libcurl's global set-up runs once per process; if it failed, every call returns
  // CURLE_FAILED_INIT without sending a request.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Exchanged out;
  CURL* curl = initialised ? curl_easy_init() : nullptr;
  if (curl == nullptr) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty Expect header stops libcurl from waiting for a 100 Continue before sending the body.
  headers = curl_slist_append(headers, "Expect:");  // the body goes with the request
  Transfer transfer{&out.body, &out.tooLarge, idleLimit};
  transfer.idle = &out.idle;
  const QByteArray address = url.toEncoded();
  curl_easy_setopt(curl, CURLOPT_URL, address.constData());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The connection is closed after this request, so no other request shares it.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // Time-outs then work without signals, which libcurl needs when other threads run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // straight to the token endpoint
  // The idle limit also bounds connecting. The overall deadline set next is raised to at least 1
  // ms because libcurl reads 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleLimit.count()));
  // A server that keeps sending a byte now and then never trips the idle
  // watcher; the whole exchange ends at the deadline all the same.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, deadline.count())));
  // A declared length past the cap ends the transfer before any of the body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTokenAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchIdle);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this libcurl never calls the idle watcher.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  out.code = curl_easy_perform(curl);
  // A length refused by CURLOPT_MAXFILESIZE_LARGE counts the same as a body cut off by takeBody.
  if (out.code == CURLE_FILESIZE_EXCEEDED) out.tooLarge = true;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  // A body cut off at the cap is dropped rather than read in part.
  if (out.tooLarge) out.body.clear();
  return out;
}

SignInError fileError(const QString& what, int err) {
  return {SignInError::Kind::FileSystem,
          QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(err)))};
}

std::int64_t systemNow() { return QDateTime::currentSecsSinceEpoch(); }

}  // namespace

// The authorize address comes from the sign-in URL setting. The token URL and the redirect address
// both hang off the platform URL, and the redirect is kept as text.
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

// A missing or failing random source gives RandomFailed; otherwise 32 random bytes become a
// 43-character verifier.
std::expected<QString, SignInError> makeVerifier(const Texts& texts, const secure_random::Source& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random || !random(bytes)) return std::unexpected(SignInError{SignInError::Kind::RandomFailed, texts.randomFailed});
  return base64url(QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The S256 challenge: Base64url of the SHA-256 of the verifier's UTF-8 bytes.
QString challenge(const QString& verifier) {
  return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

std::expected<Flow, SignInError> makeFlow(const Endpoints& endpoints, const Texts& texts,
                                          const secure_random::Source& random) {
  auto verifier = makeVerifier(texts, random);
  if (!verifier) return std::unexpected(verifier.error());

  // The state is a version-4 UUID drawn from the same generator.
  std::array<std::uint8_t, 16> uuid{};
  // makeVerifier has already refused an empty source, so random can be called directly here.
  if (!random(uuid)) return std::unexpected(SignInError{SignInError::Kind::RandomFailed, texts.randomFailed});
  // Sets the version nibble to 4 and the variant bits to 10: a byte 6 of 0xAB becomes 0x4B, and a
  // byte 8 of 0xFF becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  QString state = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(uuid.data()), uuid.size()))
                      .toString(QUuid::WithoutBraces)
                      .toUpper();

  // Names and values are encoded one by one in this order. The scopes are joined with a space,
  // which encodeQueryPart turns into %20 while ':' stays, giving user:profile%20user:inference.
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
  // A base without a scheme or host is refused before the query is set. A query that strict mode
  // rejects makes the address invalid, and both cases give BadAuthorizeURL.
  const bool baseUsable = url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
  if (baseUsable) url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  if (!baseUsable || !url.isValid())
    return std::unexpected(SignInError{SignInError::Kind::BadAuthorizeURL, texts.badAuthorizeURL});
  return Flow{*verifier, state, url};
}

// An address with a code wins. Otherwise the text splits at its first '#' into code and state,
// both trimmed: " abc#XYZ " gives code abc and state XYZ, "abc#" gives abc with no state, and
// "abc" gives abc alone.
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

// An approval without a state passes. One with a state must match the flow's exactly, case
// included, and the flow's state is upper case.
std::optional<SignInError> checkApprovalCode(const ApprovalCode& code, const Flow& flow, const Texts& texts) {
  if (code.code.isEmpty()) return SignInError{SignInError::Kind::TokenRejected, texts.emptyCode};
  if (code.state && *code.state != flow.state)
    return SignInError{SignInError::Kind::WrongCodeWindow, texts.wrongCodeWindow};
  return std::nullopt;
}

// Picks one of two texts from the caller and never returns any of the body. It gives
// rejectedNewest when error.type is rate_limit_error or error.message holds "rate" in any case, as
// in "Rate limited", and rejectedGeneral for anything else, unreadable bodies included.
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
  if (body.size() > kMaxTokenAnswerBytes) return malformed();
  // The engine's own reading: raw control bytes, invalid UTF-8, an unpaired
  // surrogate escape ("\ud800"), bytes after the value and deep nesting all
  // make the answer unreadable. A lenient decoder would take a lone
  // surrogate and write it back out as something the engine refuses.
  const auto doc = parseBoundedJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!doc || !doc->is_object()) return malformed();
  const nlohmann::json& obj = *doc;

  // Treats a null member as an absent one.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  };
  const auto text = [](const nlohmann::json& v) {
    return QString::fromStdString(v.get_ref<const std::string&>());
  };

  const nlohmann::json* access = member("access_token");
  // An absent token reads as missing; a token of another type reads as malformed.
  if (access == nullptr) return std::unexpected(SignInError{SignInError::Kind::Json, kJsonMissing});
  if (!access->is_string()) return malformed();
  // An empty token signs nobody in: the engine would refuse the saved
  // credential, so the answer counts as one without a token.
  if (access->get_ref<const std::string&>().empty())
    return std::unexpected(SignInError{SignInError::Kind::Json, kJsonMissing});

  TokenResponse out;
  out.accessToken = text(*access);
  // An optional member may be absent or null; present with another type it
  // makes the whole answer unreadable.
  for (auto [key, field] : {std::pair{"refresh_token", &out.refreshToken}, std::pair{"token_type", &out.tokenType},
                            std::pair{"scope", &out.scope}}) {
    const nlohmann::json* v = member(key);
    if (v == nullptr) continue;
    if (!v->is_string()) return malformed();
    *field = text(*v);
  }
  if (const nlohmann::json* expires = member("expires_in")) {
    // A whole number that fits 64 bits; 3600.0 counts, 3600.5 does not.
    if (expires->is_number_unsigned()) {
      const auto u = expires->get<std::uint64_t>();
      // An unsigned value above the int64 range, such as 2^63, is refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return malformed();
      out.expiresIn = static_cast<std::int64_t>(u);
    } else if (expires->is_number_integer()) {
      // Negative values are kept here; credentialRecord raises any lifetime below 60 seconds to
      // 60.
      out.expiresIn = expires->get<std::int64_t>();
    } else if (expires->is_number_float()) {
      // A float counts only when it is whole and inside the int64 range: 3600.0 gives 3600, while
      // 3600.5 or NaN fail the test.
      const double d = expires->get<double>();
      // 2^63 itself is out of range; every double below it converts exactly.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return malformed();
      out.expiresIn = static_cast<std::int64_t>(d);
    } else {
      return malformed();  // a text, a Boolean, an array or an object
    }
  }

  // The engine sends the tokens as they are in request headers and refuses
  // a credential whose tokens hold anything but visible ASCII
  // (text::is_visible_ascii, the rule it reads credentials by).
  const auto freeOfControls = [](const QString& s, bool spacesAllowed) {
    // A control is a character below 0x20 or DEL. White-space controls such as tab or newline are
    // let through only where spacesAllowed is set, as for the scope, which credentialRecord splits
    // on white space. Characters past ASCII pass.
    return std::none_of(s.begin(), s.end(), [&](QChar c) {
      const bool control = c.unicode() < 0x20 || c.unicode() == 0x7f;
      return control && !(spacesAllowed && c.isSpace());
    });
  };
  if (!text::is_visible_ascii(access->get_ref<const std::string&>())) return malformed();
  if (out.refreshToken && !text::is_visible_ascii(out.refreshToken->toStdString())) return malformed();
  if (out.tokenType && !freeOfControls(*out.tokenType, false)) return malformed();
  if (out.scope && !freeOfControls(*out.scope, true)) return malformed();
  return out;
}

// Sends the code with the flow's state and verifier once, then sorts the outcome: an oversized
// answer first, then no whole answer, then a status other than 200. Only a 200 is decoded.
std::expected<TokenResponse, SignInError> exchange(const QString& code, const Flow& flow, const Endpoints& endpoints,
                                                   const Texts& texts, std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds deadline) {
  QJsonObject body{
      {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
      {QStringLiteral("code"), code},
      {QStringLiteral("state"), flow.state},
      {QStringLiteral("redirect_uri"), endpoints.redirectURI},
      {QStringLiteral("client_id"), endpoints.clientId},
      {QStringLiteral("code_verifier"), flow.verifier},
  };
  const Exchanged answer =
      postOnce(endpoints.tokenURL, QJsonDocument(body).toJson(QJsonDocument::Compact), timeout, deadline);

  if (answer.tooLarge) {
    // An oversized error answer is a rejection; an oversized 200, or one with no status, counts as
    // malformed data.
    if (answer.status != 0 && answer.status != 200)
      return std::unexpected(SignInError{SignInError::Kind::TokenRejected, texts.rejectedGeneral});
    return std::unexpected(SignInError{SignInError::Kind::Json, kJsonMalformed});
  }
  // No whole HTTP answer: none at all, or one cut off or stalled midway.
  if (answer.code != CURLE_OK || answer.status == 0) {
    return std::unexpected(SignInError{SignInError::Kind::Transport,
                                       transportText(answer.code, answer.idle, endpoints.tokenURL.host())});
  }
  // The rejection text comes from exchangeErrorMessage, never from the body itself.
  if (answer.status != 200)
    return std::unexpected(SignInError{SignInError::Kind::TokenRejected, exchangeErrorMessage(answer.body, texts)});
  return decodeTokenResponse(answer.body);
}

// A missing lifetime means 3600 seconds, and a shorter one is raised to 60. The sum is tested by
// subtraction so that no lifetime can overflow it, and the expiry never passes kLatestExpiryUnix.
// For example, now 1700000000 with expires_in 30 gives 1700000060, written as
// 2023-11-14T22:14:20Z.
QByteArray credentialRecord(const TokenResponse& response, std::int64_t nowUnix, const QStringList& defaultScopes) {
  std::int64_t lifetime = response.expiresIn ? std::max<std::int64_t>(*response.expiresIn, 60) : 3600;
  std::int64_t expiry = nowUnix > kLatestExpiryUnix - lifetime ? kLatestExpiryUnix : nowUnix + lifetime;
  QString expiresAt = QDateTime::fromSecsSinceEpoch(expiry, Qt::UTC).toString(Qt::ISODate);

  // The scope splits on any run of white space, so "a  b" gives a and b; no pieces at all means
  // the default scopes.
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
  // An empty refresh token is left out of the record.
  if (response.refreshToken && !response.refreshToken->isEmpty())
    record.insert(QStringLiteral("refreshToken"), *response.refreshToken);
  return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// Needs an absolute folder and creates it if missing. The record goes to a temporary file in the
// same folder, is synced to disk and is then renamed over the target, so readers see either the
// old file or the new one whole.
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

  // Closes the descriptor if it is still open and removes the temporary file. After the explicit
  // close fd is -1, so it is not closed twice.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(fileError(QStringLiteral("Could not save %1").arg(fileName), err));
  };
  // The mode is set again on the open descriptor, whatever mkostemp made it.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = record.constData();
  std::size_t left = static_cast<std::size_t>(record.size());
  while (left > 0) {
    // write may take only part of the data, or be interrupted before writing. The loop moves on by
    // what was written and retries on EINTR.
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
  // By now the record is in place; a failure here is reported, but the file is not removed.
  if (::chmod(target.c_str(), 0600) != 0)
    return std::unexpected(fileError(QStringLiteral("Could not protect %1").arg(fileName), errno));
  return {};
}

// Any earlier item is deleted first and the result of that is ignored. A failed write gives
// Keychain with the store's text, or a generic one when the store gave none.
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

// The clock, folder, keychain and log in Storage replace the system ones when set. A failed file
// write returns before the keychain is touched. A failed keychain copy is only logged, and save
// still succeeds.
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
