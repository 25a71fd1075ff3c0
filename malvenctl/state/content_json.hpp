// The JSON form of one component's content version (`ContentMetadata`) and
// of the older layout still found in state files written by earlier
// releases (`ContentMetadata01`):
//
//   {"timestamp":"2020-01-01T00:00:00Z","version":"grub2-2.06-94","versions":null}
//
// The timestamp is written in UTC with the fewest fraction digits (0, 3, 6
// or 9) that hold it exactly; any RFC 3339 offset is accepted when reading.
// Only instants in the years 0000 to 9999 (UTC) are accepted, since only
// those can be written in a form that reads back.
#pragma once

#include <string>
#include <string_view>

#include "inspect/content_metadata.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "support/timestamp.hpp"

namespace malven {

// The version record of the layout earlier releases wrote: a timestamp
// without offset (taken as UTC) and a version text. Read only.
struct ContentMetadata01 {
  Timestamp timestamp;
  std::string version;

  bool operator==(const ContentMetadata01&) const = default;
};

json::Object content_metadata_to_json(const ContentMetadata& meta);
// The compact text of one update-metadata file.
std::string content_metadata_to_compact(const ContentMetadata& meta);

ContentMetadata read_content_metadata(const json::Value& value);
// Parses the whole text of an update-metadata file.
ContentMetadata parse_content_metadata(std::string_view text);

ContentMetadata01 read_content_metadata01(const json::Value& value);

// An RFC 3339 date-time with any offset, in UTC; refused ("input is out of
// range") when the UTC instant lies outside the years 0000 to 9999.
Timestamp read_content_timestamp(const json::Value& value);
// True for instants whose UTC year lies in 0000..9999.
bool timestamp_is_writable(const Timestamp& t);

// The debug rendering used in log records:
//   ContentMetadata { timestamp: 2020-01-01T00:00:00Z, version: "1.0", versions: None }
std::string content_metadata_debug(const ContentMetadata& meta);

}  // namespace malven
