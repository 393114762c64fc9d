/* A Native Messaging host doing the least a usage message asks for, as a
 * rate baseline for `zentrakeep native-host` without a unit: read the frame
 * (4-byte native-order length, then the message), read transport.json from
 * the support folder, write the compact summary line to standard error and
 * the ack frame to standard output. The two percentages of the line are
 * taken from the message with a plain scan, not a JSON reader.
 * Build: cc -O2 -o least_host least_host.c */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int read_exact(char *p, size_t n) {
  while (n > 0) {
    ssize_t k = read(0, p, n);
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

/* The number after the first `"utilization":` following `key`, or -1. */
static double utilization(const char *body, const char *key) {
  const char *at = strstr(body, key);
  if (at == NULL) return -1;
  at = strstr(at, "\"utilization\":");
  return at == NULL ? -1 : strtod(at + 14, NULL);
}

int main(void) {
  static const char ack[] = "{\"type\":\"ack\",\"ok\":true,\"note\":null}";
  char out[4 + sizeof ack];
  uint32_t n = (uint32_t)(sizeof ack - 1);
  memcpy(out, &n, 4);
  memcpy(out + 4, ack, n);
  const char *home = getenv("HOME");
  char transport[4096];
  snprintf(transport, sizeof transport, "%s/Library/Application Support/VOLKEN/transport.json", home ? home : ".");
  char *body = malloc((1 << 20) + 1);
  for (;;) {
    uint32_t len;
    if (read_exact((char *)&len, 4) != 0) return 0;
    if (len > (1u << 20) || (len > 0 && read_exact(body, len) != 0)) return 1;
    body[len] = '\0';

    char file[4096];
    ssize_t got = 0;
    int fd = open(transport, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      got = read(fd, file, sizeof file - 1);
      close(fd);
    }
    int wifi = got > 0 && (file[got] = '\0', strstr(file, "\"wifi\"") != NULL);

    time_t t = time(NULL);
    char line[256];
    int k = snprintf(line, sizeof line, "%02ld:%02ld:%02ldZ ANTH=%.0f%%/0m|%.0f%%/0m(%s)  CODEX=--\n",
                     (long)(t / 3600 % 24), (long)(t / 60 % 60), (long)(t % 60),
                     utilization(body, "\"five_hour\"") * 100, utilization(body, "\"seven_day\"") * 100,
                     wifi ? "wifi" : "unknown");
    if (write(2, line, (size_t)k) != k) return 1;
    if (write(1, out, 4 + n) != (ssize_t)(4 + n)) return 1;
  }
}
