// The set-up's processor check: the kernel proper needs an x86-64
// processor with a fixed set of features. Missing ones are named.
#pragma once

// Collects the features (core/cpu_features.h), applies the vendor fixes
// that can turn a missing feature on, and prints why the processor does
// not fit. True when it fits.
bool check_processor();
