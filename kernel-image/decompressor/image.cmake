# The protected-mode image and the boot image around the probe kernel.
# Included by CMakeLists.txt.
#
# The entries, the GDT and the image's records go with the decompressor
# core and zlib into one relocatable object, image-parts.o: only what the
# entries reach is pulled from the libraries. kimage carries it with
# image.ld and links it around each kernel's payload (kernel-image/tools).

add_library(kimage_entries OBJECT
  entry32.S
  entry64.S
  boot_gdt.S
  handover_entry_reserved64.S
  image_info.cpp
  entry_constants_check.cpp)
target_include_directories(kimage_entries PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kimage_entries PRIVATE kimage_records malven_image_flags)

set(image_parts ${CMAKE_CURRENT_BINARY_DIR}/image-parts.o)
add_custom_command(OUTPUT ${image_parts}
  COMMAND ${CMAKE_LINKER} -r -o ${image_parts} $<TARGET_OBJECTS:kimage_entries>
          --start-group $<TARGET_FILE:kimage_core> $<TARGET_FILE:kimage_zlib> --end-group
  DEPENDS kimage_entries $<TARGET_OBJECTS:kimage_entries> kimage_core kimage_zlib
          $<TARGET_FILE:kimage_core> $<TARGET_FILE:kimage_zlib>
  COMMAND_EXPAND_LISTS
  COMMENT "Collecting the protected-mode image's code")
add_custom_target(kimage_image_parts DEPENDS ${image_parts})

# kimage_boot_image(NAME KERNEL target OUTPUT file [ALL]): builds the image
# around a kernel proper with kimage build (which links it at two bases and
# compares the bytes, and refuses an image that fails its check), then runs
# kimage check on the file.
function(kimage_boot_image name)
  cmake_parse_arguments(I "ALL" "KERNEL;OUTPUT" "" ${ARGN})
  add_custom_command(OUTPUT ${I_OUTPUT}
    COMMAND kimage build --kernel $<TARGET_FILE:${I_KERNEL}> --output ${I_OUTPUT}
    COMMAND kimage check ${I_OUTPUT}
    DEPENDS kimage ${I_KERNEL} $<TARGET_FILE:${I_KERNEL}>
    COMMENT "Building and checking ${I_OUTPUT}")
  if(I_ALL)
    add_custom_target(${name} ALL DEPENDS ${I_OUTPUT})
  else()
    add_custom_target(${name} DEPENDS ${I_OUTPUT})
  endif()
endfunction()

# build/kernel-image/kernel-image: the image around the probe kernel.
set(MALVEN_KERNEL_IMAGE ${CMAKE_BINARY_DIR}/kernel-image/kernel-image CACHE INTERNAL "The boot image around the probe")
kimage_boot_image(kernel_image ALL KERNEL probe OUTPUT ${MALVEN_KERNEL_IMAGE})
# Around the probe with a 56 MiB blob, for the boot benchmark.
set(MALVEN_KERNEL_IMAGE_LARGE ${CMAKE_BINARY_DIR}/kernel-image/kernel-image-large CACHE INTERNAL
    "The boot image around the large probe")
kimage_boot_image(kernel_image_large KERNEL probe-large OUTPUT ${MALVEN_KERNEL_IMAGE_LARGE})
