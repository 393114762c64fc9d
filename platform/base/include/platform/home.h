#pragma once
// The account's home folder, looked up in a way that is safe beside other
// threads (the engine's daemon runs several): HOME when it is set and not
// empty, else the user database through getpwuid_r with a buffer of our own
// (getpwuid's static result is shared by every thread).

#include <filesystem>
#include <optional>

namespace home {

/// HOME when set and not empty, else the account's home from the user
/// database; nothing when neither gives a non-empty path.
std::optional<std::filesystem::path> folder();

}  // namespace home
