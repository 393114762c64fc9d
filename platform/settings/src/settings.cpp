#include "platform/settings.h"

#include <cstdlib>

#include "settings_defaults.h"

namespace settings {
namespace {

// The environment is read on every call, so a change made while running shows on the next call.
std::string from_env(const char* name, const char* fallback, bool strip_slash) {
  const char* v = std::getenv(name);
  std::string out = (v != nullptr && *v != '\0') ? v : fallback;
  while (strip_slash && out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string anthropic_api_url() { return from_env("VOLKEN_ANTHROPIC_API_URL", VOLKEN_DEFAULT_ANTHROPIC_API_URL, true); }
std::string claude_platform_url() { return from_env("VOLKEN_CLAUDE_PLATFORM_URL", VOLKEN_DEFAULT_CLAUDE_PLATFORM_URL, true); }
std::string claude_signin_url() { return from_env("VOLKEN_CLAUDE_SIGNIN_URL", VOLKEN_DEFAULT_CLAUDE_SIGNIN_URL, true); }
std::string chatgpt_url() { return from_env("VOLKEN_CHATGPT_URL", VOLKEN_DEFAULT_CHATGPT_URL, true); }
std::string update_url() { return from_env("VOLKEN_UPDATE_URL", VOLKEN_DEFAULT_UPDATE_URL, true); }
std::string oauth_client_id() { return from_env("VOLKEN_OAUTH_CLIENT_ID", VOLKEN_DEFAULT_OAUTH_CLIENT_ID, false); }
std::string system_applications_dir() {
  return from_env("VOLKEN_SYSTEM_APPLICATIONS_DIR", VOLKEN_DEFAULT_SYSTEM_APPLICATIONS_DIR, true);
}

}  // namespace settings
