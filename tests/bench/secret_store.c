/* Stores its standard input, whole and of any size, as the secret of the
 * Secret Service item with the attributes service=SERVICE account=ACCOUNT
 * (secret-tool refuses large secrets). For keychain_big_item.sh.
 *
 *   cc -O2 -o secret_store secret_store.c $(pkg-config --cflags --libs libsecret-1)
 *   secret_store SERVICE ACCOUNT <SECRET
 */
#include <libsecret/secret.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: secret_store SERVICE ACCOUNT <SECRET\n");
    return 2;
  }
  size_t len = 0, cap = 1 << 20;
  char* buf = malloc(cap + 1);
  size_t n;
  while (buf && (n = fread(buf + len, 1, cap - len, stdin)) > 0) {
    len += n;
    if (len == cap) buf = realloc(buf, (cap *= 2) + 1);
  }
  if (!buf) return 1;
  buf[len] = '\0';
  static const SecretSchema schema = {"dev.volken.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {NULL, 0}}};
  GError* err = NULL;
  if (!secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, argv[1], buf, NULL, &err, "service", argv[1],
                                  "account", argv[2], NULL)) {
    fprintf(stderr, "secret_store: %s\n", err ? err->message : "refused");
    return 1;
  }
  return 0;
}
