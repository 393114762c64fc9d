/*
 * Turns a UsageSnapshot into a JSON object with a fixed set of 16 keys and reads one back
 * strictly. kFields and kSourceNames are the shared tables. Writing emits keys in kFields order;
 * reading looks each field up by its index in kFields. A Source is stored as its name from
 * kSourceNames, chosen by enum position. Absent values and non-finite percents are written as
 * null, so a NaN percent does not come back as a number.
 */
#include "sources/usage.h"

#include <array>
#include <cmath>

namespace usage {
namespace {

// Indexed by Source's numeric value, so this order must follow the enum's.
constexpr std::string_view kSourceNames[] = {"Oauth", "Web", "Codex"};

// The positions here are the f[i] indices used in from_value; moving an entry would shift every
// field read after it.
constexpr std::array<std::string_view, 16> kFields = {
    "source",
    "five_hour_percent",
    "five_hour_resets_at",
    "seven_day_percent",
    "seven_day_resets_at",
    "seven_day_opus_percent",
    "seven_day_opus_resets_at",
    "seven_day_sonnet_percent",
    "seven_day_sonnet_resets_at",
    "seven_day_code_percent",
    "seven_day_code_resets_at",
    "status",
    "extra_enabled",
    "extra_percent",
    "extra_balance",
    "extra_spent",
};

nlohmann::ordered_json percent(const std::optional<double>& v) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

nlohmann::ordered_json text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// There is no range check: the index comes straight from the enum value.
const char* source_name(Source s) { return kSourceNames[static_cast<int>(s)].data(); }

// Status and the extra_* fields don't count, so a snapshot holding only a status has no data.
bool UsageSnapshot::has_data() const {
  return five_hour_percent || five_hour_resets_at || seven_day_percent || seven_day_resets_at ||
         seven_day_opus_percent || seven_day_opus_resets_at || seven_day_sonnet_percent ||
         seven_day_sonnet_resets_at || seven_day_code_percent || seven_day_code_resets_at;
}

nlohmann::ordered_json to_json_value(const UsageSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = s.source ? nlohmann::ordered_json(source_name(*s.source)) : nlohmann::ordered_json(nullptr);
  j["five_hour_percent"] = percent(s.five_hour_percent);
  j["five_hour_resets_at"] = text(s.five_hour_resets_at);
  j["seven_day_percent"] = percent(s.seven_day_percent);
  j["seven_day_resets_at"] = text(s.seven_day_resets_at);
  j["seven_day_opus_percent"] = percent(s.seven_day_opus_percent);
  j["seven_day_opus_resets_at"] = text(s.seven_day_opus_resets_at);
  j["seven_day_sonnet_percent"] = percent(s.seven_day_sonnet_percent);
  j["seven_day_sonnet_resets_at"] = text(s.seven_day_sonnet_resets_at);
  j["seven_day_code_percent"] = percent(s.seven_day_code_percent);
  j["seven_day_code_resets_at"] = text(s.seven_day_code_resets_at);
  j["status"] = text(s.status);
  j["extra_enabled"] = s.extra_enabled ? nlohmann::ordered_json(*s.extra_enabled) : nlohmann::ordered_json(nullptr);
  j["extra_percent"] = percent(s.extra_percent);
  j["extra_balance"] = text(s.extra_balance);
  j["extra_spent"] = text(s.extra_spent);
  return j;
}

std::string to_json(const UsageSnapshot& s) {
  // Texts read from outside may hold invalid UTF-8; replace rather than throw.
  return to_json_value(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json_strict::Result<UsageSnapshot> from_value(const json_strict::Value& v) {
  auto fields = json_strict::read_struct(v, "UsageSnapshot", kFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  UsageSnapshot s;
  std::optional<json_strict::Error> err;

  // Once an error is set, later reads are skipped, so the first failing field is the one reported.
  auto pct = [&](int i, std::optional<double>& out) {
    if (err) return;
    auto r = json_strict::opt_f64(f[i]);
    if (!r) err = r.error(); else out = *r;
  };
  auto txt = [&](int i, std::optional<std::string>& out) {
    if (err) return;
    auto r = json_strict::opt_string(f[i]);
    if (!r) err = r.error(); else out = std::move(*r);
  };

  // An absent or null source stays empty; a name not in kSourceNames fails the whole read at once.
  if (f[0] != nullptr && !f[0]->is_null()) {
    auto idx = json_strict::unit_variant(*f[0], kSourceNames);
    if (!idx) return std::unexpected(idx.error());
    s.source = static_cast<Source>(*idx);
  }
  pct(1, s.five_hour_percent);
  txt(2, s.five_hour_resets_at);
  pct(3, s.seven_day_percent);
  txt(4, s.seven_day_resets_at);
  pct(5, s.seven_day_opus_percent);
  txt(6, s.seven_day_opus_resets_at);
  pct(7, s.seven_day_sonnet_percent);
  txt(8, s.seven_day_sonnet_resets_at);
  pct(9, s.seven_day_code_percent);
  txt(10, s.seven_day_code_resets_at);
  txt(11, s.status);
  // extra_enabled is read inline because it is the only boolean field, but it follows the same
  // first-error rule.
  if (!err) {
    auto r = json_strict::opt_bool(f[12]);
    if (!r) err = r.error(); else s.extra_enabled = *r;
  }
  pct(13, s.extra_percent);
  txt(14, s.extra_balance);
  txt(15, s.extra_spent);
  if (err) return std::unexpected(*err);
  return s;
}

json_strict::Result<UsageSnapshot> from_json(std::string_view text) {
  auto doc = json_strict::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return from_value(*doc);
}

}  // namespace usage
