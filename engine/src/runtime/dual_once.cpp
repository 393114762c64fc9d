/*
 * Runs one poll of each service between two visits of a cache file: it loads the cache, polls
 * Claude unless a stored cool-down still runs, polls Codex, writes the cache back and prints one
 * payload line. cache_to_json and cache_from_json are the two directions of the file's format,
 * keyed anthropic, codex and anthropic_cooldown_until.
 */
#include "runtime/dual_once.h"

#include <cstdio>
#include <limits>

#include "base/clock.h"
#include "base/files.h"
#include "link/payload.h"
#include "runtime/merge.h"
#include "runtime/status_files.h"
#include "sources/codex.h"
#include "sources/oauth.h"

namespace dual_once {

std::string cache_to_json(const SnapshotCache& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["anthropic"] = usage::to_json_value(c.anthropic);
  j["codex"] = usage::to_json_value(c.codex);
  j["anthropic_cooldown_until"] =
      c.anthropic_cooldown_until ? nlohmann::ordered_json(*c.anthropic_cooldown_until) : nlohmann::ordered_json(nullptr);
  // Compact output; text that is not valid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json_strict::Result<SnapshotCache> cache_from_json(std::string_view text) {
  auto doc = json_strict::parse(text);
  if (!doc) return std::unexpected(doc.error());
  static constexpr std::string_view kFields[] = {"anthropic", "codex", "anthropic_cooldown_until"};
  auto f = json_strict::read_struct(*doc, "SnapshotCache", kFields);
  if (!f) return std::unexpected(f.error());
  // Both readings are required; a missing one fails the parse, and the run then starts from a
  // default cache.
  if ((*f)[0] == nullptr) return std::unexpected(json_strict::missing_field(*doc, "anthropic"));
  auto a = usage::from_value(*(*f)[0]);
  if (!a) return std::unexpected(a.error());
  if ((*f)[1] == nullptr) return std::unexpected(json_strict::missing_field(*doc, "codex"));
  auto c = usage::from_value(*(*f)[1]);
  if (!c) return std::unexpected(c.error());
  auto until = json_strict::opt_i64((*f)[2]);
  if (!until) return std::unexpected(until.error());
  SnapshotCache cache{std::move(*a), std::move(*c), std::nullopt};
  if (*until) cache.anthropic_cooldown_until = static_cast<long long>(**until);
  return cache;
}

namespace {

// Unix seconds plus an offset, saturating at the type's top.
long long add_seconds(long long now, long long secs) {
  long long r;
  // Near the top, now plus 120 gives the maximum, so the cool-down never ends rather than wrapping
  // to a past time.
  if (__builtin_add_overflow(now, secs, &r)) return std::numeric_limits<long long>::max();
  return r;
}

}  // namespace

int run_dual_once() {
  SnapshotCache cache;
  if (auto text = files::read(files::snapshot_cache_file(), files::kSmallFileMax))
    if (auto c = cache_from_json(*text)) cache = std::move(*c);
  long long now = unix_now();

  usage::UsageSnapshot claude = cache.anthropic;
  std::optional<long long> cooldown = cache.anthropic_cooldown_until;
  // Example: a rate limit at now = 1000 stores 1180; a run at 1100 skips the poll and keeps the
  // cached reading, while a run at 1180 polls again.
  if (!(cooldown && now < *cooldown)) {
    auto r = oauth::poll();
    if (!r) {
      // A failure keeps the cached Claude reading; only a rate-limit answer starts a cool-down,
      // and any other failure clears it.
      cooldown = r.error().rate_limited() ? std::optional(add_seconds(now, kRateLimitCooldownSeconds))
                                                : std::nullopt;
    } else {
      bool had_source = r->source.has_value();
      claude = merge::merge_anthropic_snapshot(cache.anthropic,
                                               merge::normalize_anthropic_snapshot(cache.anthropic, std::move(*r)));
      // A reading without a source sets no cool-down, so the next run polls at once.
      cooldown = had_source ? std::optional(add_seconds(now, kCooldownSeconds)) : std::nullopt;
    }
  }
  usage::UsageSnapshot codex_reading = cache.codex;
  // A failed Codex poll keeps the cached Codex reading.
  if (auto r = codex::poll()) codex_reading = std::move(*r);

  files::write_file_in_place(files::snapshot_cache_file(), cache_to_json({claude, codex_reading, cooldown}));

  std::string line = payload::to_bytes(payload::from_dual_snapshot(claude, codex_reading, now)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Exit 0 when either reading, fresh or cached, has data.
  return claude.has_data() || codex_reading.has_data() ? 0 : 1;
}

}  // namespace dual_once
