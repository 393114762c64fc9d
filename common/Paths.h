#pragma once
// Where the apps' files are. The same paths as on macOS, also on Linux:
//
//  home            HOME when set and not empty, else the account's home
//                  folder from the user database
//  supportFolder   <home>/Library/Application Support/VOLKEN (shared with
//                  the engine: status.json, command.json, claude_oauth.json …)
//  logsFolder      <home>/Library/Logs/VOLKEN (app-stderr.log, app-crash.log,
//                  zentrakeep.log)
//  runningBundle   the NAME.app folder holding the running executable
//                  (…/NAME.app/Contents/MacOS/NAME); empty when the program
//                  does not run from a bundle
//  systemApplicationsFolder  /Applications, or VOLKEN_SYSTEM_APPLICATIONS_DIR
//  userApplicationsFolder    <home>/Applications
//
// Nothing here creates a folder. Paths are absolute and carry no trailing "/".

#include <QString>

namespace Paths {

QString home();
QString supportFolder();
QString supportFile(const QString& name);
QString logsFolder();
QString logFile(const QString& name);

/// The running program's own path (from /proc/self/exe).
QString executablePath();
/// The bundle folder for an executable at …/NAME.app/Contents/MacOS/NAME,
/// or empty when `executable` does not lie there.
QString bundleForExecutable(const QString& executable);
QString runningBundle();

QString systemApplicationsFolder();
QString userApplicationsFolder();

}  // namespace Paths
