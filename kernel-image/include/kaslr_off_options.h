// Command-line options that keep the UEFI stub from randomizing the
// physical placement: three NUL-padded 14-byte slots searched in order.
#pragma once

inline constexpr unsigned kaslr_off_option_count = 3;
inline constexpr unsigned kaslr_off_option_slot = 14;

extern const char kaslr_off_options[kaslr_off_option_count][kaslr_off_option_slot];
