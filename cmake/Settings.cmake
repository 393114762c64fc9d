# Endpoint hosts and the OAuth client id, compiled in. Each one can be
# overridden at run time by the environment variable of the same name.
set(VOLKEN_ANTHROPIC_API_URL "https://api.anthropic.com" CACHE STRING "Anthropic API host (usage endpoint)")
set(VOLKEN_CLAUDE_PLATFORM_URL "https://platform.claude.com" CACHE STRING "Claude platform host (token endpoint)")
set(VOLKEN_CLAUDE_SIGNIN_URL "https://claude.com" CACHE STRING "Claude sign-in host (authorize endpoint)")
set(VOLKEN_CHATGPT_URL "https://chatgpt.com" CACHE STRING "ChatGPT host (Codex usage endpoint)")
set(VOLKEN_UPDATE_URL "https://updates.volken.invalid" CACHE STRING "Maker's update server")
set(VOLKEN_OAUTH_CLIENT_ID "9d1c250a-e61b-44d9-88ed-5944d1962f5e" CACHE STRING "OAuth client identifier")
set(VOLKEN_SYSTEM_APPLICATIONS_DIR "/Applications" CACHE STRING "System Applications folder")
set(VOLKEN_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Version written into the bundles")
