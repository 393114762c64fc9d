#pragma once
// The apps' system log: each message becomes one line "VOLKEN: <message>",
// written to standard error (which the app redirects to app-stderr.log) and
// to syslog. Messages are the system's own texts; callers never put a token,
// a password or a response body into one.

#include <QString>

#include <functional>

namespace SystemLog {

/// Logs "VOLKEN: " + message.
void write(const QString& message);

/// Also hands every line (with its prefix, without a line feed) to
/// `observer`; tests use it to read what was logged. An empty function
/// removes it.
void setObserver(std::function<void(const QString& line)> observer);

}  // namespace SystemLog
