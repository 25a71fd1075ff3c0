// The image_info_record the image carries for boot loaders at _head +
// kernel_info_offset (the image's linker script places it).
#include "image_info_record.h"

__attribute__((section(".image_info_record"), used)) const image_info_record image_info = {
    {'T', 'T', 'o', 'P'},
    sizeof(image_info_record),
    sizeof(image_info_record),
    0x80000009,  // setup_data types up to 9, and the indirect flag
};
