#pragma once
// The Codex usage source: the Codex CLI's credential file and the ChatGPT
// host's usage endpoint. The engine only reads ~/.codex/auth.json; it never
// refreshes a Codex token.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json_strict.h"
#include "sources/usage.h"

namespace codex {

/// The engine's reading of auth.json.
struct CodexAuth {
  std::optional<std::string> access_token;  ///< tokens.access_token
  std::optional<std::string> account_id;    ///< tokens.account_id
  std::optional<std::string> api_key;       ///< OPENAI_API_KEY
};

/// One reading: the process gate (`pgrep -i codex` on PATH; nothing running
/// gives the empty snapshot without touching the credential file), the
/// credential file, the usage request. Blocking; keeps no state. A failure
/// carries the status of the answer that decided it.
std::expected<usage::UsageSnapshot, http::Failure> poll();

std::expected<CodexAuth, std::string> read_auth_from_default_path();
std::expected<CodexAuth, std::string> read_auth_from_path(const std::filesystem::path& path);
/// Errors: "parse codex auth: <Io|Syntax|Data|Eof> at line L, col C".
std::expected<CodexAuth, std::string> parse_auth_from_json(std::string_view text);

/// Maps the usage answer to a snapshot with source Codex; never fails. A
/// window of 604800 s in the primary slot or of 18000 s in the secondary one
/// swaps the two into place.
usage::UsageSnapshot snapshot_from_wham(const json_strict::Value& answer);

}  // namespace codex
