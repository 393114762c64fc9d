#pragma once
// The workspace: what the apps ask of the desktop when they "open" something.
//
//  - A bundle (a folder NAME.app laid out as Contents/MacOS/NAME) is opened by
//    starting its executable Contents/MacOS/NAME as a detached process: it is
//    not our child, outlives us and is never waited for.
//  - An address (http://…, https://…, file://…) or a folder goes to the
//    desktop's opener, `xdg-open`, found through PATH and also detached.
//
// Both return as soon as the program has been executed (or has failed to be):
// true when it started, false with the reason otherwise. Nothing here waits
// for the opened program to finish. Arguments are passed as an argument
// vector, never through a shell.

#include <expected>
#include <string>
#include <vector>

namespace workspace {

/// Contents/MacOS/NAME for the bundle folder ".../NAME.app" (a trailing "/"
/// is allowed). Empty when the folder name does not end in ".app".
std::string bundle_executable(const std::string& bundle_path);

/// Starts the bundle's executable detached, with `args` after its name.
/// The child's working folder is "/" and it inherits our environment.
std::expected<void, std::string> open_bundle(const std::string& bundle_path,
                                             const std::vector<std::string>& args = {});

/// Hands an address or a folder to xdg-open (found on PATH).
std::expected<void, std::string> open(const std::string& address_or_folder);

/// Starts `argv` (argv[0] searched on PATH when it holds no "/") detached:
/// the grandchild of a double fork, so no zombie is left behind.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace workspace
