#include <openssl/ssl.h>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  // The program links libssl as well as libcrypto and initialises it once,
  // before anything else; no TLS connection is ever made. Digests come from
  // libcrypto through the file-tree code.
  OPENSSL_init_ssl(0, nullptr);
  return malven::cli::run_guarded([&] { return malven::cli::program_entry(argc, argv); });
}
