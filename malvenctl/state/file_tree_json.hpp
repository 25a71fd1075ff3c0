// The JSON form of file trees, as kept in the state file:
//
//   {"children":{"vendor/grubx64.efi":{"source":"grub2/2.06/EFI/vendor/grubx64.efi",
//                                      "size":2048,"sha512":"sha512:..."}}}
//
// Paths in byte order; "source" written as null when absent. Reading
// requires "children", "size" and "sha512", skips unknown keys and takes
// the digest text as it stands.
#pragma once

#include "state/file_tree.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace malven {

json::Object file_metadata_to_json(const FileMetadata& meta);
json::Object file_tree_to_json(const FileTree& tree);

FileMetadata read_file_metadata(const json::Value& value);
FileTree read_file_tree(const json::Value& value);

}  // namespace malven
