# The protected-mode image and the boot image around the probe kernel.
# Included by CMakeLists.txt.
#
# The entries, the GDT and the image's records go with the layers' image
# libraries and zlib (and what kimage_image_add names) into one relocatable
# object, image-parts.o: only what the entries reach is pulled from the
# libraries. kimage carries it with
# image.ld and links it around each kernel's payload (kernel-image/tools).
kimage_require_files(image.ld)

add_library(kimage_entries OBJECT
  entry32.S
  entry64.S
  boot_gdt.S
  handover_entry_reserved64.S
  image_info.cpp
  entry_constants_check.cpp)
target_link_libraries(kimage_entries PRIVATE kimage_boot_runtime malven_image_flags)

# kimage_image_add([LIBRARIES lib...] [ROOTS symbol...]): more parts of the
# image (the UEFI stub): static libraries built with malven_image_flags
# whose members go into the image as far as the entries or the ROOTS reach
# them (ROOTS: symbols nothing else refers to, such as the PE entry). Their
# code lands after the decompressor's, their zero-initialised variables in
# the image's zero-initialised data. Call it from any folder of
# kernel-image; image-parts.o is collected once kernel-image/ is read.
set_property(GLOBAL PROPERTY KIMAGE_IMAGE_LIBRARIES kimage_zlib)
set_property(GLOBAL PROPERTY KIMAGE_IMAGE_ROOTS)
function(kimage_image_add)
  cmake_parse_arguments(A "" "" "LIBRARIES;ROOTS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KIMAGE_IMAGE_LIBRARIES ${A_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY KIMAGE_IMAGE_ROOTS ${A_ROOTS})
endfunction()

# The layers' image libraries reach the linker as one archive,
# image-layers.a, with its members in the order below. The linker takes
# members in archive order, and that order decides where each object's code
# and data land in the image: the list keeps the order the sources had when
# the layers shared one library, so that the image's layout does not depend
# on which layer a source sits in. Objects it does not name (the layers'
# state, sources added since) follow, layer by layer.
function(kimage_collect_image_parts)
  set(layers kimage_core kimage_payload kimage_placement kimage_confidential_guest kimage_boot_runtime)
  set(object_order
    boot_record kaslr_off_options memory_routines checked_copy port_access early_console early_serial
    command_line number_parsing bounded_formatter hardware64 hardware_ports hardware_cpuid_msr
    compiler_memory_symbols image_constants
    boot_heap gzip_header payload_inflate elf_placement kernel_relocation decompress_and_place image_payload
    cpu_features cpu_baseline paging_switch paging_trampoline32 identity_map boot_page_fault interrupt_tables
    exception_entries64 sev_guest ghcb_protocol vc_exception tdx_guest memory_acceptance acpi_root_pointer
    random_placement random_boot_value release_banner decompress_kernel_main verify_cpu_baseline32
    sev_guest32 vc_exception32)
  set(image_layers ${CMAKE_BINARY_DIR}/kernel-image/boot-runtime/image-layers.a)
  set(image_parts ${CMAKE_BINARY_DIR}/kernel-image/boot-runtime/image-parts.o)
  get_property(libraries GLOBAL PROPERTY KIMAGE_IMAGE_LIBRARIES)
  get_property(roots GLOBAL PROPERTY KIMAGE_IMAGE_ROOTS)
  set(ordered)
  set(layer_files)
  string(JOIN "|" named ${object_order})
  foreach(name IN LISTS object_order)
    foreach(layer IN LISTS layers)
      list(APPEND ordered "$<FILTER:$<TARGET_OBJECTS:${layer}>,INCLUDE,/${name}\\.[^/]*\\.o$>")
    endforeach()
  endforeach()
  foreach(layer IN LISTS layers)
    list(APPEND ordered "$<FILTER:$<TARGET_OBJECTS:${layer}>,EXCLUDE,/(${named})\\.[^/]*\\.o$>")
    list(APPEND layer_files $<TARGET_FILE:${layer}>)
  endforeach()
  add_custom_command(OUTPUT ${image_layers}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${image_layers}
    COMMAND ${CMAKE_AR} qcs ${image_layers} ${ordered}
    DEPENDS ${layers} ${layer_files}
    COMMAND_EXPAND_LISTS
    COMMENT "Ordering the layers' objects for the protected-mode image")
  set(files ${image_layers})
  set(undefined)
  foreach(lib IN LISTS libraries)
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  foreach(symbol IN LISTS roots)
    list(APPEND undefined --undefined=${symbol})
  endforeach()
  add_custom_command(OUTPUT ${image_parts}
    COMMAND ${CMAKE_LINKER} -r -o ${image_parts} ${undefined} $<TARGET_OBJECTS:kimage_entries>
            --start-group ${files} --end-group
    DEPENDS kimage_entries $<TARGET_OBJECTS:kimage_entries> ${libraries} ${files}
    COMMAND_EXPAND_LISTS
    COMMENT "Collecting the protected-mode image's code")
  add_custom_target(kimage_image_parts DEPENDS ${image_parts})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}/kernel-image CALL kimage_collect_image_parts)

# Every mutable variable of the image's own code lives in a layer's
# *_state.cpp, beside the reset the host tests call (zlib, a dependency,
# keeps none).
malven_script_test(kimage_state_objects_test
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_state_objects.sh
          $<TARGET_OBJECTS:kimage_core> $<TARGET_OBJECTS:kimage_payload> $<TARGET_OBJECTS:kimage_placement>
          $<TARGET_OBJECTS:kimage_confidential_guest> $<TARGET_OBJECTS:kimage_boot_runtime>
          $<TARGET_OBJECTS:kimage_stub>
  LABELS unit TIMEOUT 60)

# The UEFI stub (kernel-image/efi-stub): the firmware enters pe_entry, which
# nothing in the image refers to; the object that holds it also brings the
# real handover_entry_64, which replaces the weak safeguard that only halts.
kimage_image_add(LIBRARIES kimage_stub ROOTS pe_entry)

# kimage_boot_image(NAME KERNEL target OUTPUT file [ALL]): builds the image
# around a kernel proper with kimage build (which links it at two bases and
# compares the bytes, and refuses an image that fails its check), then runs
# kimage check on the file. MALVEN_SBAT_LINE, when set, is the image's SBAT
# line (a distribution raises its generation to revoke older images).
set(MALVEN_SBAT_LINE "" CACHE STRING
    "The image's line of its SBAT record (component,generation,vendor,package,version,URL); empty: kimage's own")
function(kimage_boot_image name)
  cmake_parse_arguments(I "ALL" "KERNEL;OUTPUT" "" ${ARGN})
  set(sbat)
  if(MALVEN_SBAT_LINE)
    set(sbat --sbat "${MALVEN_SBAT_LINE}")
  endif()
  add_custom_command(OUTPUT ${I_OUTPUT}
    COMMAND kimage build --kernel $<TARGET_FILE:${I_KERNEL}> --output ${I_OUTPUT} ${sbat}
    COMMAND kimage check ${I_OUTPUT}
    DEPENDS kimage ${I_KERNEL} $<TARGET_FILE:${I_KERNEL}>
    COMMENT "Building and checking ${I_OUTPUT}"
    VERBATIM)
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
