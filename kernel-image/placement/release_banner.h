// The image's release and build banner: a free-form text of the build.
// The array is at least release_banner_mixed_bytes long (NUL-padded), so
// the random value may read that many bytes whatever the text's length.
#pragma once

inline constexpr unsigned release_banner_mixed_bytes = 192;
inline constexpr unsigned release_banner_size = 256;

extern const char release_banner[release_banner_size];
