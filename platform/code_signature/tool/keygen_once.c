/* Prints a new Ed25519 key pair in the key-file form of volken-codesign. The
   build runs it once to make its development key. */
#include <sodium.h>
#include <stdio.h>

int main(void) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  char pk_hex[sizeof pk * 2 + 1], sk_hex[sizeof sk * 2 + 1];
  if (sodium_init() < 0 || crypto_sign_keypair(pk, sk) != 0) return 1;
  sodium_bin2hex(pk_hex, sizeof pk_hex, pk, sizeof pk);
  sodium_bin2hex(sk_hex, sizeof sk_hex, sk, sizeof sk);
  printf("ed25519-public %s\ned25519-secret %s\n", pk_hex, sk_hex);
  sodium_memzero(sk, sizeof sk);
  return 0;
}
