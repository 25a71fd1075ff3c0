// The build constants of the image in use. In the image this is the record
// the image tools generated (build_constants); host tests set their own
// values through fake_build_constants() (fake_hardware.h).
#pragma once

#include "build_constant_record.h"

const build_constant_record& image_build_constants();
