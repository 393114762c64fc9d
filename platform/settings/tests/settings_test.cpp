/*
 * Checks that an override loses its trailing "/", that an empty variable falls back to the default
 * like an unset one, and the client id's default.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(Settings, EnvironmentOverridesDefaultAndDropsTrailingSlash) {
  unsetenv("VOLKEN_CHATGPT_URL");
  EXPECT_EQ(settings::chatgpt_url(), "https://chatgpt.com");
  setenv("VOLKEN_CHATGPT_URL", "http://127.0.0.1:8123/", 1);
  EXPECT_EQ(settings::chatgpt_url(), "http://127.0.0.1:8123");
  setenv("VOLKEN_CHATGPT_URL", "", 1);
  EXPECT_EQ(settings::chatgpt_url(), "https://chatgpt.com");
  unsetenv("VOLKEN_CHATGPT_URL");
  EXPECT_EQ(settings::oauth_client_id(), "9d1c250a-e61b-44d9-88ed-5944d1962f5e");
}
