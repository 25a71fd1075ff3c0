/*
 * TEST FAULT INJECTOR, never shipped: an LD_PRELOAD library that makes one
 * of OpenSSL's digest calls fail, as a failing or refused digest provider
 * would. MALVEN_FAILING_DIGEST names the call: "init" (EVP_DigestInit_ex),
 * "update" (EVP_DigestUpdate) or "final" (EVP_DigestFinal_ex); that call
 * returns 0 without doing anything, every other call goes through to
 * libcrypto. It lets a test see that a program checks each result.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

static int failing(const char* call) {
  const char* chosen = getenv("MALVEN_FAILING_DIGEST");
  return chosen && strcmp(chosen, call) == 0;
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  if (failing("init")) return 0;
  int (*real)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = dlsym(RTLD_NEXT, "EVP_DigestInit_ex");
  return real(context, type, engine);
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  if (failing("update")) return 0;
  int (*real)(EVP_MD_CTX*, const void*, size_t) = dlsym(RTLD_NEXT, "EVP_DigestUpdate");
  return real(context, data, count);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length) {
  if (failing("final")) return 0;
  int (*real)(EVP_MD_CTX*, unsigned char*, unsigned int*) = dlsym(RTLD_NEXT, "EVP_DigestFinal_ex");
  return real(context, digest, length);
}
