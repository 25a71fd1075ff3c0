// The timestamp given to content metadata generated now: the current time,
// or SOURCE_DATE_EPOCH (seconds since 1970-01-01T00:00:00Z, a signed
// decimal integer) when it is set, for reproducible builds.
#pragma once

#include <optional>
#include <string_view>

#include "support/timestamp.hpp"

namespace malven::util {

// Fails under "Getting timestamp for metadata" when the variable is not
// UTF-8 ("Reading SOURCE_DATE_EPOCH"), not an integer ("Parsing
// SOURCE_DATE_EPOCH as integer") or outside the years 0000 to 9999
// ("SOURCE_DATE_EPOCH value '<text>' is not a valid timestamp").
Timestamp get_metadata_timestamp();

// The same with the variable's value given (none: not set).
Timestamp metadata_timestamp_from(std::optional<std::string_view> source_date_epoch);

}  // namespace malven::util
