// Numbers in the tools' messages and reports: "0x" and lowercase hex
// digits, no padding ("0x1000000").
#pragma once

#include <cstdint>
#include <string>

namespace kimage {

std::string hex(uint64_t value);

}  // namespace kimage
