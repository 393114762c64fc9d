#pragma once
// Build settings: endpoint hosts and the OAuth client id. Each value is the
// compiled-in default unless the environment variable of the same name is set
// and not empty. Base addresses carry no trailing "/"; callers append the
// fixed path of each endpoint.

#include <string>

namespace settings {

std::string anthropic_api_url();    // VOLKEN_ANTHROPIC_API_URL
std::string claude_platform_url();  // VOLKEN_CLAUDE_PLATFORM_URL
std::string claude_signin_url();    // VOLKEN_CLAUDE_SIGNIN_URL
std::string chatgpt_url();          // VOLKEN_CHATGPT_URL
std::string update_url();           // VOLKEN_UPDATE_URL
std::string oauth_client_id();      // VOLKEN_OAUTH_CLIENT_ID
std::string system_applications_dir();  // VOLKEN_SYSTEM_APPLICATIONS_DIR

}  // namespace settings
