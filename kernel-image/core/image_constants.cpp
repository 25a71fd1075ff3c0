// Image-only: the generated record itself is linked in with the image.
#include "image_constants.h"

const build_constant_record& image_build_constants() { return build_constants; }
