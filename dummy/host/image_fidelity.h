#pragma once
// Whether a bound module image holds what its file says it holds. The file
// is read here from its own headers with the meaning the ELF standard gives
// them, not through the loader's checks, so a check that lets through a
// file the binding then reads otherwise (code placed as zeros, relocations
// left out, an entry point that vanished) shows as a difference between
// the two, without running any of the module's code.
#include <cstdint>
#include <span>
#include <string>

#include "module_binding.h"

namespace host {

// Empty when `image`, bound from `file`, holds exactly:
//   - the sections that hold code or data (in use, allocated, not empty),
//     each with its size and alignment, executable exactly when the file
//     says so and writable only when it says so, with the file's bytes
//     (zeros for zero-initialised data) wherever no relocation writes;
//   - every relocation of those sections applied: the entries of each
//     relocation section (by type, or by a ".rel" name) that applies to
//     them, each naming a symbol the image can resolve (a placed one, an
//     absolute one or a named import);
//   - every global symbol of those sections at its place in the image,
//     and the entry points init_module and cleanup_module each on a byte
//     of the code its section holds;
//   - parameter records whose variables lie outside the records and the
//     module's description (".modinfo", "__versions").
// Else the first difference found.
std::string image_differs_from_file(std::span<const uint8_t> file, const ModuleImage& image);

}  // namespace host
