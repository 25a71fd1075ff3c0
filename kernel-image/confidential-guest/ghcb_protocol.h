// The SEV-ES guest-hypervisor communication page and page-state changes.
// Without SEV support in this image there is no GHCB page and no page
// state to change: these answer "nothing to do".
#pragma once

#include <stdint.h>

// Releases the GHCB page before the jump to the kernel proper.
void shutdown_ghcb_page();

// Whether address lies in the GHCB page.
bool is_ghcb_page(uint64_t address);

// Page-state changes of one 4 KiB page (SNP guests only).
void make_page_shared(uint64_t address);
void make_page_private(uint64_t address);

// Returns unless an SNP guest runs with features this image does not
// support.
void report_unsupported_snp_features();
