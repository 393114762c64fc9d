/*
 * Turns each message into one prefixed line and sends it to standard error, to syslog and to an
 * optional observer. All three happen under one mutex, so lines from concurrent threads do not
 * interleave and the observer cannot be replaced in the middle of a call.
 */
#include "SystemLog.h"

#include <syslog.h>

#include <QByteArray>
#include <cstdio>
#include <mutex>

namespace SystemLog {

namespace {
std::mutex g_mutex;
std::function<void(const QString&)> g_observer;
}  // namespace

void write(const QString& message) {
  QString line = QStringLiteral("VOLKEN: ") + message;
  // One line per message: line breaks inside it would forge further lines.
  line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  const QByteArray bytes = line.toUtf8();
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "%s\n", bytes.constData());
  std::fflush(stderr);
  // syslog is opened lazily on the first message and tags each entry with the process id; the
  // mutex also guards this flag.
  static bool opened = false;
  if (!opened) {
    openlog("VOLKEN", LOG_PID, LOG_USER);
    opened = true;
  }
  syslog(LOG_NOTICE, "%s", bytes.constData());
  if (g_observer) g_observer(line);
}

void setObserver(std::function<void(const QString&)> observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace SystemLog
