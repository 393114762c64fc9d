/*
 * Reads the update manifest from JSON, writes it back as JSON, and decides whether one version
 * string is newer than another. decode hands the raw bytes to parseBoundedJson and then takes each
 * required member through stringMember, so any missing or non-string member rejects the whole
 * manifest. isNewer splits both strings into runs of numerals with versionNumbers, turns each run
 * into a number with runValue, and compares the numbers in order.
 */
#include "UpdateManifest.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "BoundedJson.h"

namespace {

/// Reads one run of numerals: only ASCII digits that fit a signed 64-bit
/// value count; any other run (other scripts' numerals, fractions, a value
/// too large) is 0.
qint64 runValue(const std::u32string& run) {
  qint64 v = 0;
  for (char32_t c : run) {
    if (c < U'0' || c > U'9') return 0;
    const int d = static_cast<int>(c - U'0');
    // This checks for overflow before computing v * 10 + d, so a run longer than a signed 64-bit
    // value can hold gives 0 instead of wrapping. For example, "9223372036854775808" is 0.
    if (v > (std::numeric_limits<qint64>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::vector<qint64> versionNumbers(const QString& text) {
  std::vector<qint64> out;
  std::u32string run;
  const QList<uint> points = text.toUcs4();
  for (uint cp : points) {
    // QChar::isNumber accepts any Unicode numeric character, so such characters extend a run, but
    // runValue then makes the whole run 0. Any other character ends the run, so "1.2b3" gives [1,
    // 2, 3].
    if (QChar::isNumber(static_cast<char32_t>(cp))) {
      run.push_back(static_cast<char32_t>(cp));
    } else if (!run.empty()) {
      out.push_back(runValue(run));
      run.clear();
    }
  }
  // A run that reaches the end of the string is kept too, so "2.10" gives [2, 10] and not just
  // [2].
  if (!run.empty()) out.push_back(runValue(run));
  return out;
}

std::optional<QString> stringMember(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  // A key that is missing, or that holds a non-string such as the number 2, gives nullopt, and
  // decode then rejects the whole manifest.
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<UpdateManifest> UpdateManifest::decode(const QByteArray& json) {
  // The app's strict JSON reading: valid UTF-8, no raw control byte inside a
  // string, no unpaired surrogate escape, bounded nesting, nothing after the
  // value.
  const auto doc = parseBoundedJson(std::string_view(json.constData(), static_cast<size_t>(json.size())));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto app = doc->find("app");
  const auto fw = doc->find("firmware");
  // Both "app" and "firmware" must be present as objects before any member is read.
  if (app == doc->end() || fw == doc->end() || !app->is_object() || !fw->is_object()) return std::nullopt;
  UpdateManifest m;
  auto av = stringMember(*app, "version");
  auto au = stringMember(*app, "url");
  auto fv = stringMember(*fw, "version");
  auto fu = stringMember(*fw, "url");
  auto fm = stringMember(*fw, "md5");
  if (!av || !au || !fv || !fu || !fm) return std::nullopt;
  m.app = {*av, *au};
  m.firmware = {*fv, *fu, *fm};
  const auto notes = doc->find("notes");
  // An absent or null "notes" leaves notes empty. Any value other than a string or null rejects
  // the manifest.
  if (notes != doc->end()) {
    if (notes->is_string()) m.notes = QString::fromStdString(notes->get_ref<const std::string&>());
    else if (!notes->is_null()) return std::nullopt;
  }
  return m;
}

QByteArray UpdateManifest::encode() const {
  QJsonObject top;
  top.insert(QStringLiteral("app"), QJsonObject{{QStringLiteral("version"), app.version}, {QStringLiteral("url"), app.url}});
  top.insert(QStringLiteral("firmware"), QJsonObject{{QStringLiteral("version"), firmware.version},
                                                     {QStringLiteral("url"), firmware.url},
                                                     {QStringLiteral("md5"), firmware.md5}});
  if (notes) top.insert(QStringLiteral("notes"), *notes);
  return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

namespace updateversion {

bool isNewer(const QString& candidate, const QString& than) {
  const auto a = versionNumbers(candidate);
  const auto b = versionNumbers(than);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const qint64 x = i < a.size() ? a[i] : 0;
    const qint64 y = i < b.size() ? b[i] : 0;
    // The first differing number decides. "1.10" against "1.9" compares 10 with 9, so it is true.
    // "1.0" against "1" pads the shorter list with 0, finds no difference and returns false.
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace updateversion
