// The sign-in protocol: verifier and challenge, the approval address, the
// pasted-code rules, the code exchange against a local token endpoint, and
// the saved credential.
#include <sys/resource.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <filesystem>
#include <fstream>

#include "ClaudeSignIn.h"
#include "platform/memory_keychain.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

using namespace claude_signin;
namespace fs = std::filesystem;

// QFETCH needs registered metatypes, so these let the data tables carry optional columns.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// The texts are in Texts field order and all differ, so each comparison shows which of the app's
// texts a function picked.
const Texts kTexts{
    "random failed", "bad url", "empty code", "wrong window", "rejected general", "rejected newest",
};

// Only the token URL follows the platform argument, so exchange tests send their POST to the local
// fake server. The redirect URI stays fixed at platform.example, which lets exchangeRequest
// compare redirect_uri against a constant whatever port the server has.
Endpoints testEndpoints(const QString& platform = "https://platform.example") {
  return Endpoints{QUrl("https://signin.example/cai/oauth/authorize"), QUrl(platform + "/v1/oauth/token"),
                   "https://platform.example/oauth/code/callback", "9d1c250a-e61b-44d9-88ed-5944d1962f5e",
                   {"user:profile", "user:inference"}};
}

// A random source that fills every requested byte with b and reports success, making the verifier
// and the state predictable.
secure_random::Source constantBytes(std::uint8_t b) {
  return [b](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), b);
    return true;
  };
}

// Yields an empty object when the file cannot be read, so a following value() comparison fails
// instead of crashing.
QJsonObject readJson(const fs::path& p) {
  auto text = testsupport::read_file(p);
  return text ? QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object() : QJsonObject{};
}

}  // namespace

class TestClaudeSignIn : public QObject {
  Q_OBJECT

 private slots:
  void verifierAndChallenge() {
    // RFC 7636 appendix B.
    QCOMPARE(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
             QString("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    // 0xfb and 0xff bytes hit the characters base64 and base64url differ in.
    for (std::uint8_t b : {0x00, 0xfb, 0xff, 0x3e}) {
      // Thirty-two equal bytes must still give 43 characters, with no '+', '/' or '=' in either
      // the verifier or its challenge.
      auto v = makeVerifier(kTexts, constantBytes(b));
      QVERIFY(v.has_value());
      const QString c = challenge(*v);
      for (const QString& s : {*v, c}) {
        QCOMPARE(s.size(), 43);
        QVERIFY2(!s.contains('+') && !s.contains('/') && !s.contains('='), qPrintable(s));
      }
    }
    // Three 0xfb bytes are the six-bit groups 62, 63, 47 and 59, which base64url writes as "-_v7".
    // The first 30 bytes give ten of these groups. The last two bytes give "-_" and the group
    // 101100 (44), which is "s", for 43 characters in all.
    QCOMPARE(*makeVerifier(kTexts, constantBytes(0xfb)), QString("-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"));
    // Two verifiers from the system source must differ, which shows the real generator is actually
    // used.
    auto real1 = makeVerifier(kTexts), real2 = makeVerifier(kTexts);
    QVERIFY(real1 && real2 && *real1 != *real2);

    // A source that reports failure must surface as RandomFailed carrying the app's own text.
    auto failed = makeVerifier(kTexts, [](std::span<std::uint8_t>) { return false; });
    QVERIFY(!failed);
    QCOMPARE(failed.error().kind, SignInError::Kind::RandomFailed);
    QCOMPARE(failed.error().text, kTexts.randomFailed);
  }

  void authorizationAddress() {
    // The state has its version nibble set to 4 and its variant bits set to 8, whatever the random
    // bytes are; the regular expression below checks the same layout for real flows.
    auto flow = makeFlow(testEndpoints(), kTexts, constantBytes(0x00));
    QVERIFY(flow.has_value());
    QCOMPARE(flow->state, QString("00000000-0000-4000-8000-000000000000"));
    const QString ch = challenge(flow->verifier);
    // The query items keep this exact order, and the scopes are joined by one encoded space. In
    // the fully encoded form, ':' and '/' in the redirect URI stay unescaped.
    QCOMPARE(flow->authorizeURL.toString(QUrl::FullyEncoded),
             "https://signin.example/cai/oauth/authorize?code=true"
             "&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e&response_type=code"
             "&redirect_uri=https://platform.example/oauth/code/callback"
             "&scope=user:profile%20user:inference&code_challenge=" + ch +
             "&code_challenge_method=S256&state=00000000-0000-4000-8000-000000000000");

    // Real flows: an upper-case version-4 UUID, fresh each time.
    auto a = makeFlow(testEndpoints(), kTexts), b = makeFlow(testEndpoints(), kTexts);
    QVERIFY(a && b);
    QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
                .match(a->state)
                .hasMatch());
    QVERIFY(a->state != b->state && a->verifier != b->verifier);

    // Values that would change the query's meaning are escaped.
    Endpoints odd = testEndpoints();
    // The reserved characters are percent-encoded, so the value cannot end its item, start a new
    // item, be read as a space, or begin a fragment.
    odd.clientId = "a&b=c+d#e";
    auto escaped = makeFlow(odd, kTexts, constantBytes(0));
    QVERIFY(escaped);
    QVERIFY(escaped->authorizeURL.toString(QUrl::FullyEncoded).contains("client_id=a%26b%3Dc%2Bd%23e&"));

    Endpoints broken = testEndpoints();
    // An empty base address is refused as BadAuthorizeURL before any URL is returned.
    broken.authorizeBase = QUrl();
    auto bad = makeFlow(broken, kTexts, constantBytes(0));
    QVERIFY(!bad);
    QCOMPARE(bad.error().kind, SignInError::Kind::BadAuthorizeURL);
    QCOMPARE(bad.error().text, kTexts.badAuthorizeURL);
    // A random failure in makeFlow is reported like one in makeVerifier.
    auto noRandom = makeFlow(testEndpoints(), kTexts, [](std::span<std::uint8_t>) { return false; });
    QVERIFY(!noRandom);
    QCOMPARE(noRandom.error().kind, SignInError::Kind::RandomFailed);
  }

  // Cleaning first trims the paste. When the text carries a "code" query item with a value, the
  // first "code" and "state" items are taken and any fragment is ignored. Otherwise the text is
  // split at its first '#', giving the code on the left and the state on the right, each trimmed,
  // and an empty right side means no state.
  void cleanPaste_data() {
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("code");
    QTest::addColumn<std::optional<QString>>("state");
    using S = std::optional<QString>;
    QTest::newRow("hash split, trimmed") << "  abc#xyz  " << "abc" << S("xyz");
    // An empty part after '#' counts as no state, not as an empty state.
    QTest::newRow("trailing hash") << "abc#" << "abc" << S();
    // Only the first '#' splits, so "abc#x#y" gives the code "abc" and the state "x#y".
    QTest::newRow("second hash stays in state") << "abc#x#y" << "abc" << S("x#y");
    QTest::newRow("empty code before hash") << "#xyz" << "" << S("xyz");
    // Both parts are trimmed separately, including tabs and CR LF around the '#'.
    QTest::newRow("inner spaces around hash") << "\n abc \t# xyz \r\n" << "abc" << S("xyz");
    QTest::newRow("bare code") << "\tabc\n" << "abc" << S();
    QTest::newRow("address code then state") << "https://p.example/oauth/code/callback?code=A&state=B" << "A" << S("B");
    QTest::newRow("address state then code") << "https://p.example/cb?state=B&code=A" << "A" << S("B");
    QTest::newRow("address code only") << "https://p.example/cb?code=A" << "A" << S();
    // Once a code item is found, the fragment is not read as a state.
    QTest::newRow("fragment not read") << "https://p.example/cb?code=A#B" << "A" << S();
    QTest::newRow("empty code item") << "https://p.example/cb?code=" << "" << S();
    QTest::newRow("state without value") << "https://p.example/cb?code=A&state" << "A" << S();
    // When an item is repeated, the first "code" and the first "state" win.
    QTest::newRow("first code item wins") << "https://p.example/cb?code=A&code=Z&state=B&state=Y" << "A" << S("B");
    QTest::newRow("percent-decoded") << "https://p.example/cb?code=a%2Bb&state=S%20T" << "a+b" << S("S T");
    // Without a usable code item, the whole trimmed text becomes the code; checkApprovalCode does
    // not refuse it, because it is not empty.
    QTest::newRow("no code item: whole text")
        << "https://p.example/cb?state=B" << "https://p.example/cb?state=B" << S();
    QTest::newRow("code item without value: whole text")
        << "https://p.example/cb?code&state=B" << "https://p.example/cb?code&state=B" << S();
    // Item names are matched case-sensitively, so "Code" is not a code item.
    QTest::newRow("name is case-sensitive") << "https://p.example/cb?Code=A" << "https://p.example/cb?Code=A" << S();
    // An address without a code item still falls back to the '#' split: "…?x=1#frag" gives the
    // code "…?x=1" and the state "frag".
    QTest::newRow("address without code but with hash")
        << "https://p.example/cb?x=1#frag" << "https://p.example/cb?x=1" << S("frag");
    // White space alone cleans to an empty code, which checkApprovalCode then refuses.
    QTest::newRow("only white space") << " \n\t " << "" << S();
  }
  void cleanPaste() {
    QFETCH(QString, pasted);
    QFETCH(QString, code);
    QFETCH(std::optional<QString>, state);
    ApprovalCode got = cleanApprovalCode(pasted);
    QCOMPARE(got.code, code);
    QCOMPARE(got.state, state);
  }

  void acceptance() {
    Flow flow{"v", "STATE-1", QUrl("https://x")};
    auto empty = checkApprovalCode({"", std::nullopt}, flow, kTexts);
    QVERIFY(empty && empty->kind == SignInError::Kind::TokenRejected && empty->text == kTexts.emptyCode);
    // An empty code is refused before its state is looked at.
    auto emptyWrong = checkApprovalCode({"", QString("OTHER")}, flow, kTexts);
    QVERIFY(emptyWrong && emptyWrong->text == kTexts.emptyCode);
    // States are compared case-sensitively, so "state-1" does not match "STATE-1".
    auto wrong = checkApprovalCode({"abc", QString("state-1")}, flow, kTexts);
    QVERIFY(wrong && wrong->kind == SignInError::Kind::WrongCodeWindow && wrong->text == kTexts.wrongCodeWindow);
    QVERIFY(!checkApprovalCode({"abc", QString("STATE-1")}, flow, kTexts));
    // A paste without a state is accepted and leaves the state check to the token endpoint.
    QVERIFY(!checkApprovalCode({"abc", std::nullopt}, flow, kTexts));
  }

  // The rate-limit text is chosen only when the body is a JSON object whose "error" is itself an
  // object with a text "type" or "message" containing "rate" in any case. "separate" matches
  // because the test is a plain substring. A number in these fields, a text error, a top-level
  // array, non-JSON, an empty body or invalid UTF-8 all fall back to the general text.
  void rejectionText_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("newest");
    QTest::newRow("rate_limit_error type") << QByteArray(R"({"error":{"type":"rate_limit_error"}})") << true;
    QTest::newRow("Rate exceeded") << QByteArray(R"({"error":{"type":"x","message":"Rate exceeded"}})") << true;
    QTest::newRow("rate inside a word")
        << QByteArray(R"({"error":{"message":"too many requests; separate tries"}})") << true;
    QTest::newRow("other error") << QByteArray(R"({"error":{"type":"invalid_grant","message":"bad code"}})") << false;
    QTest::newRow("type not a text") << QByteArray(R"({"error":{"type":5,"message":7}})") << false;
    QTest::newRow("error is a text") << QByteArray(R"({"error":"rate_limit_error"})") << false;
    QTest::newRow("top level array") << QByteArray(R"([{"error":{"type":"rate_limit_error"}}])") << false;
    QTest::newRow("not JSON") << QByteArray("<html>rate</html>") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"error\":{\"message\":\"\xff\xfe rate\"}}") << false;
  }
  void rejectionText() {
    QFETCH(QByteArray, body);
    QFETCH(bool, newest);
    QCOMPARE(exchangeErrorMessage(body, kTexts), newest ? kTexts.rejectedNewest : kTexts.rejectedGeneral);
  }

  // The fixed clock, 1767323045, is 03:04:05. With no expires_in the token lives one hour
  // (04:04:05), and 28800 seconds gives 11:04:05. A lifetime of 30, 0 or -500 is raised to 60
  // seconds (03:05:05). The largest 64-bit value saturates at the last second of year 9999 instead
  // of overflowing.
  void credentialRecord_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("expiresAt");
    QTest::addColumn<QString>("tokenType");
    QTest::addColumn<QStringList>("scopes");
    QTest::addColumn<std::optional<QString>>("refresh");
    const QStringList defaults{"user:profile", "user:inference"};
    using S = std::optional<QString>;
    // now = 2026-01-02T03:04:05Z
    QTest::newRow("minimal answer: defaults") << QByteArray(R"({"access_token":"at"})") << "2026-01-02T04:04:05Z"
                                              << "Bearer" << defaults << S();
    QTest::newRow("full answer")
        << QByteArray(R"({"access_token":"at","refresh_token":"rt","expires_in":28800,"token_type":"bearer","scope":"a b c","x":1})")
        << "2026-01-02T11:04:05Z" << "bearer" << QStringList{"a", "b", "c"} << S("rt");
    QTest::newRow("short lifetime floored") << QByteArray(R"({"access_token":"at","expires_in":30})")
                                            << "2026-01-02T03:05:05Z" << "Bearer" << defaults << S();
    QTest::newRow("zero lifetime") << QByteArray(R"({"access_token":"at","expires_in":0})") << "2026-01-02T03:05:05Z"
                                   << "Bearer" << defaults << S();
    QTest::newRow("negative lifetime") << QByteArray(R"({"access_token":"at","expires_in":-500})")
                                       << "2026-01-02T03:05:05Z" << "Bearer" << defaults << S();
    QTest::newRow("huge lifetime saturates")
        << QByteArray(R"({"access_token":"at","expires_in":9223372036854775807})") << "9999-12-31T23:59:59Z"
        << "Bearer" << defaults << S();
    // The scope is split at any run of white space with empty pieces dropped, so a doubled space
    // and a trailing line break leave exactly the two default scopes.
    QTest::newRow("scope with runs of white space")
        << QByteArray("{\"access_token\":\"at\",\"scope\":\"user:profile  user:inference\\n\"}") << "2026-01-02T04:04:05Z"
        << "Bearer" << defaults << S();
    QTest::newRow("scope of spaces only") << QByteArray(R"({"access_token":"at","scope":"   "})")
                                          << "2026-01-02T04:04:05Z" << "Bearer" << defaults << S();
    // An empty scope falls back to the defaults and an empty refresh token is left out, but an
    // empty token type is kept as an empty text.
    QTest::newRow("empty scope, token type and refresh token")
        << QByteArray(R"({"access_token":"at","scope":"","token_type":"","refresh_token":""})")
        << "2026-01-02T04:04:05Z" << "" << defaults << S();
    // 28800.0 is accepted because its value is whole; 3600.5 is refused in the undecodable table.
    QTest::newRow("whole lifetime written with a fraction part")
        << QByteArray(R"({"access_token":"at","expires_in":28800.0})") << "2026-01-02T11:04:05Z" << "Bearer"
        << defaults << S();
    QTest::newRow("scope split at tabs and CR LF, non-ASCII scope and type kept")
        << QByteArray("{\"access_token\":\"at\",\"scope\":\"a\\tb\\r\\n\\u00e9\",\"token_type\":\"b\\u00e9arer\"}")
        << "2026-01-02T04:04:05Z" << QString::fromUtf8("b\u00e9arer") << QStringList{"a", "b", QString::fromUtf8("\u00e9")}
        << S();
    // The object is 21 bytes, padded with spaces to exactly kMaxTokenAnswerBytes; the cap is
    // inclusive.
    QTest::newRow("answer of exactly the size cap")
        << (QByteArray(R"({"access_token":"at"})") + QByteArray(kMaxTokenAnswerBytes - 21, ' '))
        << "2026-01-02T04:04:05Z" << "Bearer" << defaults << S();
    // A JSON null in an optional field behaves as if the field were missing.
    QTest::newRow("nulls count as absent")
        << QByteArray(R"({"access_token":"at","scope":null,"token_type":null,"refresh_token":null,"expires_in":null})")
        << "2026-01-02T04:04:05Z" << "Bearer" << defaults << S();
  }
  void credentialRecord() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, expiresAt);
    QFETCH(QString, tokenType);
    QFETCH(QStringList, scopes);
    QFETCH(std::optional<QString>, refresh);
    auto response = decodeTokenResponse(answer);
    QVERIFY(response.has_value());
    const QByteArray record =
        claude_signin::credentialRecord(*response, 1767323045, {"user:profile", "user:inference"});
    // The record is compact JSON: no spaces and no line breaks, even with padded input.
    QVERIFY2(!record.contains(' ') && !record.contains('\n'), record.constData());
    QJsonObject obj = QJsonDocument::fromJson(record).object();
    QCOMPARE(obj.value("accessToken").toString(), QString("at"));
    QCOMPARE(obj.value("expiresAt").toString(), expiresAt);
    QVERIFY(obj.value("tokenType").isString());
    QCOMPARE(obj.value("tokenType").toString(), tokenType);
    QStringList gotScopes;
    for (const auto& v : obj.value("scopes").toArray()) gotScopes << v.toString();
    QCOMPARE(gotScopes, scopes);
    QCOMPARE(obj.contains("refreshToken"), refresh.has_value());
    if (refresh) QCOMPARE(obj.value("refreshToken").toString(), *refresh);
    // The record has exactly four keys, or five when a refresh token exists, so no extra answer
    // field such as "x" leaks into it.
    QCOMPARE(obj.size(), refresh ? 5 : 4);
  }

  // Only a missing or empty access_token gives the "missing" text; every other failure gives the
  // "correct format" text. In every case the text is fixed, so nothing from the body, such as
  // "secret-token-xyz", can reach the user.
  void undecodableAnswer_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    const QString missing = "The data couldn't be read because it is missing.";
    const QString malformed = "The data couldn't be read because it isn't in the correct format.";
    QTest::newRow("not JSON") << QByteArray("secret-token-xyz") << malformed;
    QTest::newRow("empty") << QByteArray() << malformed;
    QTest::newRow("array") << QByteArray(R"(["at"])") << malformed;
    QTest::newRow("no access_token") << QByteArray(R"({"refresh_token":"rt"})") << missing;
    QTest::newRow("empty access_token") << QByteArray(R"({"access_token":"","refresh_token":"rt"})") << missing;
    QTest::newRow("NUL after the object") << (QByteArray(R"({"access_token":"at"})") + '\0' + "x") << malformed;
    QTest::newRow("access_token a number") << QByteArray(R"({"access_token":42})") << malformed;
    QTest::newRow("expires_in a text") << QByteArray(R"({"access_token":"at","expires_in":"3600"})") << malformed;
    QTest::newRow("expires_in a fraction") << QByteArray(R"({"access_token":"at","expires_in":3600.5})") << malformed;
    // 1e30 does not fit in 64 bits. 9223372036854775808 further down is one past the largest
    // signed 64-bit value, while 9223372036854775807 is accepted and saturates.
    QTest::newRow("expires_in past 64 bits") << QByteArray(R"({"access_token":"at","expires_in":1e30})") << malformed;
    QTest::newRow("scope an array") << QByteArray(R"({"access_token":"at","scope":["a"]})") << malformed;
    // 4000 opening brackets go beyond the nesting bound and are refused as malformed rather than
    // parsed deeply.
    QTest::newRow("deep nesting") << QByteArray(4000, '[') << malformed;
    // Read as the engine reads the saved credential: what it would refuse is
    // never saved.
    for (const char* key : {"access_token", "refresh_token", "scope", "token_type"}) {
      // Every body except the access_token case gets a valid access token appended, so only the
      // key under test can cause the failure.
      const QByteArray tail = QByteArray(key) == "access_token" ? "" : QByteArray(R"(,"access_token":"at")");
      QTest::newRow(qPrintable(QStringLiteral("unpaired surrogate in %1").arg(key)))
          << QByteArray("{\"" + QByteArray(key) + "\":\"x\\ud800\"" + tail + "}") << malformed;
      QTest::newRow(qPrintable(QStringLiteral("lone low surrogate in %1").arg(key)))
          << QByteArray("{\"" + QByteArray(key) + "\":\"\\udc00x\"" + tail + "}") << malformed;
      QTest::newRow(qPrintable(QStringLiteral("raw control byte in %1").arg(key)))
          << QByteArray("{\"" + QByteArray(key) + "\":\"x\x01y\"" + tail + "}") << malformed;
      // An escaped NUL counts as a control character just as a raw 0x01 byte does.
      QTest::newRow(qPrintable(QStringLiteral("escaped NUL in %1").arg(key)))
          << QByteArray("{\"" + QByteArray(key) + "\":\"x\\u0000y\"" + tail + "}") << malformed;
    }
    QTest::newRow("invalid UTF-8 in a token") << QByteArray("{\"access_token\":\"a\xff\"}") << malformed;
    // Tokens must be visible ASCII, so CR LF, a space, non-ASCII letters and DEL are each refused.
    QTest::newRow("access_token with CR LF")
        << QByteArray(R"({"access_token":"new\r\nX-From-Exchange: 1"})") << malformed;
    QTest::newRow("access_token with a space") << QByteArray(R"({"access_token":"a b"})") << malformed;
    QTest::newRow("access_token beyond ASCII") << QByteArray(R"({"access_token":"\u00e9t\u00e9"})") << malformed;
    QTest::newRow("refresh_token with DEL") << QByteArray(R"({"access_token":"at","refresh_token":"r\u007ft"})")
                                            << malformed;
    // The token type and the scope may hold non-ASCII text but no control characters; in the
    // scope, only white space used as a separator is allowed.
    QTest::newRow("token_type with a line break")
        << QByteArray(R"({"access_token":"at","token_type":"Bearer\n"})") << malformed;
    QTest::newRow("escaped control in scope") << QByteArray(R"({"access_token":"at","scope":"a\u0007b"})")
                                              << malformed;
    QTest::newRow("expires_in past 63 bits")
        << QByteArray(R"({"access_token":"at","expires_in":9223372036854775808})") << malformed;
    // This body is longer than kMaxTokenAnswerBytes by its padding alone; the exact-cap row above
    // shows where the limit falls.
    QTest::newRow("past the size cap")
        << QByteArray(R"({"access_token":"at","x":")" + QByteArray(kMaxTokenAnswerBytes, 'p') + R"("})") << malformed;
  }
  // Every decode failure has the Json kind, whatever its text.
  void undecodableAnswer() {
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    auto got = decodeTokenResponse(body);
    QVERIFY(!got);
    QCOMPARE(got.error().kind, SignInError::Kind::Json);
    QCOMPARE(got.error().text, text);
  }

  // With --record, the fake endpoint appends each request it receives as one JSON line, so the
  // test can check the path, the headers and the body sent.
  void exchangeRequest() {
    testsupport::TempDir tmp;
    const std::string record = (tmp / "requests.jsonl").string();
    testsupport::FakeServer server(
        "claude_token_exchange.py",
        {"--record", record, "--body",
         R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":28800,"token_type":"Bearer","scope":"user:profile user:inference"})"});
    Flow flow{"VERIFIER-43", "FLOW-STATE", QUrl("https://x")};
    auto got = exchange("the-code", flow, testEndpoints(QString::fromStdString(server.url())), kTexts);
    QVERIFY2(got.has_value(), got ? "" : qPrintable(got.error().text));
    QCOMPARE(got->accessToken, QString("AT-1"));
    QCOMPARE(got->refreshToken, std::optional<QString>("RT-1"));
    QCOMPARE(got->expiresIn, std::optional<std::int64_t>(28800));

    auto line = testsupport::read_file(record);
    QVERIFY(line);
    QJsonObject req = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
    QCOMPARE(req.value("path").toString(), QString("/v1/oauth/token"));
    int accept = -1, contentType = -1, i = 0;
    for (const auto& h : req.value("headers").toArray()) {
      const QString name = h.toArray().at(0).toString().toLower();
      const QString value = h.toArray().at(1).toString();
      if (name == "accept" || name == "content-type") {
        (name == "accept" ? accept : contentType) = i;
        QCOMPARE(value, QString("application/json"));
      }
      ++i;
    }
    // Accept must appear, and must come before Content-Type, with both set to application/json.
    QVERIFY(accept >= 0 && contentType > accept);
    QJsonObject body = QJsonDocument::fromJson(req.value("body").toString().toUtf8()).object();
    // The body is a JSON object whose six fields are the code, the flow's state and verifier, and
    // the endpoint's redirect URI and client id.
    QCOMPARE(body, (QJsonObject{{"grant_type", "authorization_code"},
                                {"code", "the-code"},
                                {"state", "FLOW-STATE"},
                                {"redirect_uri", "https://platform.example/oauth/code/callback"},
                                {"client_id", "9d1c250a-e61b-44d9-88ed-5944d1962f5e"},
                                {"code_verifier", "VERIFIER-43"}}));
  }

  void exchangeFailures_data() {
    QTest::addColumn<QStringList>("fakeArgs");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    const QString okBody = R"({"access_token":"AT-1"})";
    // Only status 200 counts, so a 201 is refused even when its body would decode.
    QTest::newRow("201 with a valid body") << QStringList{"--status", "201", "--body", okBody}
                                           << int(SignInError::Kind::TokenRejected) << kTexts.rejectedGeneral;
    QTest::newRow("400 rate limit")
        << QStringList{"--status", "400", "--body", R"({"type":"error","error":{"type":"rate_limit_error","message":"x"}})"}
        << int(SignInError::Kind::TokenRejected) << kTexts.rejectedNewest;
    QTest::newRow("400 invalid grant")
        << QStringList{"--status", "400", "--body", R"({"error":{"type":"invalid_grant","message":"Invalid code"}})"}
        << int(SignInError::Kind::TokenRejected) << kTexts.rejectedGeneral;
    // A refusal body that is not JSON still yields the general rejection text.
    QTest::newRow("500 not JSON") << QStringList{"--status", "500", "--body", "oops"}
                                  << int(SignInError::Kind::TokenRejected) << kTexts.rejectedGeneral;
    QTest::newRow("200 not JSON") << QStringList{"--body", "AT-1 not json"} << int(SignInError::Kind::Json)
                                  << "The data couldn't be read because it isn't in the correct format.";
    QTest::newRow("200 without access_token") << QStringList{"--body", R"({"token_type":"Bearer"})"}
                                              << int(SignInError::Kind::Json)
                                              << "The data couldn't be read because it is missing.";
    const QString unreadable = "The data couldn't be read because it isn't in the correct format.";
    // An oversized 200 answer fails as Json whether it declares its length or arrives chunked. An
    // oversized 400 below yields the general rejection, not the rate-limit check.
    QTest::newRow("200 past the cap, with its length") << QStringList{"--access-token-bytes", "100000"}
                                                       << int(SignInError::Kind::Json) << unreadable;
    QTest::newRow("200 past the cap, chunked") << QStringList{"--access-token-bytes", "100000", "--chunked"}
                                               << int(SignInError::Kind::Json) << unreadable;
    QTest::newRow("400 past the cap, chunked")
        << QStringList{"--status", "400", "--access-token-bytes", "100000", "--chunked"}
        << int(SignInError::Kind::TokenRejected) << kTexts.rejectedGeneral;
    QTest::newRow("200 with a surrogate token")
        << QStringList{"--body", R"({"access_token":"AT\ud800","refresh_token":"RT"})"} << int(SignInError::Kind::Json)
        << unreadable;
    // With the 400 ms idle limit, an answer that stops after two bytes ends as a Transport
    // time-out.
    QTest::newRow("answer stalls after two bytes") << QStringList{"--stall-after", "2", "--body", okBody}
                                                   << int(SignInError::Kind::Transport) << "The request timed out.";
    // A delay beyond the idle limit ends the same way before any byte arrives.
    QTest::newRow("answer slower than the limit") << QStringList{"--delay", "5", "--body", okBody}
                                                  << int(SignInError::Kind::Transport) << "The request timed out.";
  }
  void exchangeFailures() {
    QFETCH(QStringList, fakeArgs);
    QFETCH(int, kind);
    QFETCH(QString, text);
    std::vector<std::string> args;
    for (const auto& a : fakeArgs) args.push_back(a.toStdString());
    testsupport::FakeServer server("claude_token_exchange.py", args);
    QElapsedTimer timer;
    timer.start();
    // Only the idle limit is shortened; the deadline keeps its default.
    auto got = exchange("c", Flow{"v", "s", QUrl()}, testEndpoints(QString::fromStdString(server.url())), kTexts,
                        std::chrono::milliseconds(400));
    QVERIFY(!got);
    QCOMPARE(int(got.error().kind), kind);
    QCOMPARE(got.error().text, text);
    // The 4 s bound shows every failure here, time-outs included, comes from the short idle limit
    // rather than the default deadline.
    QVERIFY(timer.elapsed() < 4000);
  }

  // An answer that trickles a byte at a time never leaves the idle limit,
  // yet the exchange ends at its overall deadline.
  void tricklingAnswerEndsOnTheDeadline() {
    testsupport::FakeServer server("claude_token_exchange.py",
                                   {"--trickle", "0.1", "--body", R"({"access_token":"AT-1","refresh_token":"RT-1"})"});
    QElapsedTimer timer;
    timer.start();
    // Each trickled byte resets the 400 ms idle timer, so only the 1500 ms deadline can end the
    // exchange; the elapsed time is checked to be at least 1400 ms and under 3000 ms.
    auto got = exchange("c", Flow{"v", "s", QUrl()}, testEndpoints(QString::fromStdString(server.url())), kTexts,
                        std::chrono::milliseconds(400), std::chrono::milliseconds(1500));
    const qint64 elapsed = timer.elapsed();
    QVERIFY(!got);
    QCOMPARE(got.error().kind, SignInError::Kind::Transport);
    QCOMPARE(got.error().text, QString("The request timed out."));
    QVERIFY2(elapsed >= 1400 && elapsed < 3000, qPrintable(QString::number(elapsed)));
  }

  // A huge answer is dropped as it arrives, not held whole first.
  void hugeAnswerIsNotBuffered() {
    // Here the access token alone is 50,000,000 bytes, sent chunked with no declared length.
    testsupport::FakeServer server("claude_token_exchange.py", {"--access-token-bytes", "50000000", "--chunked"});
    const auto peakKiB = [] {
      rusage u{};
      ::getrusage(RUSAGE_SELF, &u);
      // On Linux, ru_maxrss is the peak resident size in kilobytes; it never falls, so only its
      // growth during the exchange is measured.
      return u.ru_maxrss;
    };
    const long before = peakKiB();
    QElapsedTimer timer;
    timer.start();
    auto got = exchange("c", Flow{"v", "s", QUrl()}, testEndpoints(QString::fromStdString(server.url())), kTexts);
    QVERIFY(!got);
    QCOMPARE(got.error().kind, SignInError::Kind::Json);
    QVERIFY(timer.elapsed() < 10000);
    // Growth under 16 MiB for a roughly 50 MB answer shows reading stops at the cap instead of
    // buffering everything.
    QVERIFY2(peakKiB() - before < 16 * 1024, qPrintable(QString("peak grew by %1 KiB").arg(peakKiB() - before)));
  }

  // No HTTP answer: the failure says what failed and what to do, and the
  // single-use code goes out once, also when the link drops after the
  // request was sent (Qt would resend it on a fresh connection).
  void exchangeWithoutAnswer() {
    std::uint16_t closedPort;
    {
      // Starting and then destroying a server frees a port that nothing listens on, giving a
      // refused connection.
      testsupport::FakeServer gone("claude_token_exchange.py");
      closedPort = static_cast<std::uint16_t>(gone.port());
    }
    auto refused =
        exchange("c", Flow{"v", "s", QUrl()}, testEndpoints(QString("http://127.0.0.1:%1").arg(closedPort)), kTexts);
    QVERIFY(!refused);
    QCOMPARE(refused.error().kind, SignInError::Kind::Transport);
    QCOMPARE(refused.error().text, QString("Could not connect to 127.0.0.1: the server refused the connection. "
                                           "Check your internet connection and try again."));

    testsupport::TempDir tmp;
    const std::string record = (tmp / "requests.jsonl").string();
    testsupport::FakeServer dropping("claude_token_exchange.py", {"--drop", "--record", record});
    auto dropped = exchange("single-use-code", Flow{"v", "s", QUrl()},
                            testEndpoints(QString::fromStdString(dropping.url())), kTexts);
    QVERIFY(!dropped);
    QCOMPARE(dropped.error().kind, SignInError::Kind::Transport);
    QCOMPARE(dropped.error().text,
             QString("The connection to 127.0.0.1 was lost before Claude answered, so the sign-in did not finish. "
                     "Check your internet connection and sign in again with a fresh code."));
    // The wait gives a late resend time to reach the record file before the requests are counted.
    QTest::qWait(300);  // room for a late resend
    auto seen = testsupport::read_file(record);
    QVERIFY(seen);
    const QStringList requests = QString::fromStdString(*seen).split(u'\n', Qt::SkipEmptyParts);
    // Exactly one request must arrive, carrying the code, even though the connection dropped after
    // sending.
    QCOMPARE(requests.size(), 1);
    QVERIFY(requests[0].contains("single-use-code"));
  }

  void saveWritesFileThenKeychain() {
    testsupport::TempDir home;
    const fs::path folder = home / "Library/Application Support/VOLKEN";
    keychain::MemoryKeychain store;
    // An item from another source under the same service stays untouched.
    store.put(kKeychainService, std::string("someone-else"), "other");
    QStringList logged;
    // The injected log collects messages and the clock stays fixed, so the test can check both
    // exactly.
    Storage storage{folder, &store, [&](const QString& l) { logged << l; }, [] { return std::int64_t{1767323045}; }};
    const auto secret = [&] { return QByteArray::fromStdString(store.get(kKeychainService, kKeychainAccount).value_or("")); };

    auto first = decodeTokenResponse(R"({"access_token":"AT-1","refresh_token":"RT-1"})");
    QVERIFY(save(*first, storage, {"user:profile", "user:inference"}));
    const fs::path file = folder / "claude_oauth.json";
    struct stat st{};
    QCOMPARE(::stat(file.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    auto bytes = testsupport::read_file(file);
    QVERIFY(bytes);
    // The file and the keychain item must hold the same bytes.
    QCOMPARE(QByteArray::fromStdString(*bytes), secret());
    QCOMPARE(QJsonDocument::fromJson(secret()).object().value("refreshToken").toString(), QString("RT-1"));
    QCOMPARE(store.get(kKeychainService, "someone-else"), std::optional<std::string>("other"));
    QVERIFY(logged.isEmpty());

    // A second sign-in replaces both; an old file with loose permissions is
    // tightened. No temporary file stays behind.
    ::chmod(file.c_str(), 0644);
    auto second = decodeTokenResponse(R"({"access_token":"AT-2"})");
    QVERIFY(save(*second, storage, {"user:profile", "user:inference"}));
    QCOMPARE(readJson(file).value("accessToken").toString(), QString("AT-2"));
    QVERIFY(!readJson(file).contains("refreshToken"));
    QCOMPARE(QByteArray::fromStdString(*testsupport::read_file(file)), secret());
    QCOMPARE(::stat(file.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    // Exactly one entry left in the folder shows no temporary file remains after the atomic
    // replace.
    QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // The keychain refusing still leaves a complete file and a success.
    store.write_error = "secret service: The collection is locked";
    auto third = decodeTokenResponse(R"({"access_token":"AT-3"})");
    QVERIFY(save(*third, storage, {"user:profile", "user:inference"}));
    QCOMPARE(readJson(file).value("accessToken").toString(), QString("AT-3"));
    QCOMPARE(logged, QStringList{"Claude keychain backup failed: Could not save Claude sign-in: "
                                 "secret service: The collection is locked"});
  }

  void saveStopsWhenFileCannotBeWritten() {
    testsupport::TempDir home;
    // A plain file named Library blocks creating the support folder, so writing the credential
    // file fails.
    testsupport::write_file(home / "Library", "a file where a folder belongs");
    keychain::MemoryKeychain store;
    Storage storage{home / "Library/Application Support/VOLKEN", &store, {}, {}};
    auto response = decodeTokenResponse(R"({"access_token":"AT-1"})");
    auto saved = save(*response, storage, {"user:profile"});
    QVERIFY(!saved);
    QCOMPARE(saved.error().kind, SignInError::Kind::FileSystem);
    // The error text must not contain the token, and the keychain must see no write at all.
    QVERIFY2(!saved.error().text.contains("AT-1"), qPrintable(saved.error().text));
    QCOMPARE(store.writes(), 0);
  }

  void saveDefaultsToSupportFolder() {
    testsupport::TestHome home;
    home.apply();
    keychain::MemoryKeychain store;
    auto response = decodeTokenResponse(R"({"access_token":"AT-1"})");
    // An empty supportFolder falls back to Paths::supportFolder, which follows the applied test
    // home.
    QVERIFY(save(*response, Storage{{}, &store, {}, {}}, {"user:profile"}));
    QCOMPARE(readJson(home.support() / "claude_oauth.json").value("accessToken").toString(), QString("AT-1"));
  }
};

// The tests run with a console application object and open no window.
QTEST_GUILESS_MAIN(TestClaudeSignIn)
#include "tst_ClaudeSignIn.moc"
