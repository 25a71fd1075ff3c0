/*
 * Holds the option texts, '=' included, in equal fixed-size slots.
 */
#include "kaslr_off_options.h"

const char kaslr_off_options[kaslr_off_option_count][kaslr_off_option_slot] = {
    "mem=",
    "memmap=",
    "hugepages=",
};
