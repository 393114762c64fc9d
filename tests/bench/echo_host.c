/* A minimal Native Messaging host for rate comparisons: reads each frame
 * (4-byte native-order length, then the message) and answers it with a fixed
 * ack frame at once. No parsing. Build: cc -O2 -o echo_host echo_host.c */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int main(void) {
  static const char ack[] = "{\"type\":\"ack\",\"ok\":true,\"note\":null}";
  char out[4 + sizeof ack];
  uint32_t n = (uint32_t)(sizeof ack - 1);
  memcpy(out, &n, 4);
  memcpy(out + 4, ack, n);
  char *body = malloc(1 << 20);
  for (;;) {
    uint32_t len;
    if (read_exact((char *)&len, 4) != 0) return 0;
    if (len > (1u << 20) || (len > 0 && read_exact(body, len) != 0)) return 1;
    if (write(1, out, 4 + n) != (ssize_t)(4 + n)) return 1;
  }
}
