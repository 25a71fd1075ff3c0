#include "ghcb_protocol.h"

void shutdown_ghcb_page() {}

bool is_ghcb_page(uint64_t) { return false; }

void make_page_shared(uint64_t) {}

void make_page_private(uint64_t) {}

void report_unsupported_snp_features() {}
