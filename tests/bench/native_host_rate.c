/* Acknowledged messages per second of a Native Messaging host through
 * pipes, for small usage messages. Two figures: one message at a time
 * (send, wait for the reply), and a stream (a writer thread sends all
 * messages while the main thread counts replies), and the host's own CPU
 * time (user and system, all its threads) per message over both.
 * Build: cc -O2 -pthread -o native_host_rate native_host_rate.c
 * Run:   ./native_host_rate COUNT HOST [ARGS...] */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char msg[] =
    "{\"type\":\"usage\",\"payload\":{\"five_hour\":{\"utilization\":0.42,\"resets_at\":\"2025-01-01T05:00:00Z\"},"
    "\"seven_day\":{\"utilization\":0.17,\"resets_at\":\"2025-01-06T00:00:00Z\"}}}";
static char frame[4 + sizeof msg];
static size_t frame_len;
static int to_host, from_host;
static long count;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int read_exact(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static int read_reply(void) {
  char buf[4096];
  uint32_t len;
  if (read_exact(from_host, (char *)&len, 4) != 0 || len > sizeof buf) return -1;
  return read_exact(from_host, buf, len);
}

static void *writer(void *arg) {
  (void)arg;
  for (long i = 0; i < count; ++i)
    if (write(to_host, frame, frame_len) != (ssize_t)frame_len) break;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s COUNT HOST [ARGS...]\n", argv[0]);
    return 2;
  }
  count = atol(argv[1]);
  uint32_t n = (uint32_t)(sizeof msg - 1);
  memcpy(frame, &n, 4);
  memcpy(frame + 4, msg, n);
  frame_len = 4 + n;
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_host = in[1];
  from_host = out[0];

  double t0 = now();
  for (long i = 0; i < count; ++i) {
    if (write(to_host, frame, frame_len) != (ssize_t)frame_len || read_reply() != 0) {
      fprintf(stderr, "host failed after %ld messages\n", i);
      return 1;
    }
  }
  double one = count / (now() - t0);

  pthread_t th;
  t0 = now();
  pthread_create(&th, NULL, writer, NULL);
  for (long i = 0; i < count; ++i)
    if (read_reply() != 0) {
      fprintf(stderr, "host failed after %ld streamed messages\n", i);
      return 1;
    }
  double stream = count / (now() - t0);
  pthread_join(th, NULL);
  close(to_host);
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return 1;
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  printf("one at a time: %.0f acks/s\nstreamed: %.0f acks/s\nhost cpu: %.1f us/message\n", one, stream,
         cpu * 1e6 / (2.0 * count));
  return 0;
}
