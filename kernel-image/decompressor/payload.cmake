# The payload road of the decompressor: boot heap, gzip header, zlib's raw
# inflate, ELF placement and relocation. Included by CMakeLists.txt.

# zlib's inflate, compiled from Debian's source (scripts/install-deps puts
# it in MALVEN_DEPS_DIR/zlib) with the image's flags: no SSE, no stack
# protector, no C library. Z_SOLO drops zlib's own allocator and libc
# headers; NO_GZIP drops the gzip wrapper (the image reads the gzip header
# itself) and with it crc32; HAVE_MEMCPY makes it copy through memcpy and
# memset. Z_PREFIX renames every symbol (z_inflate, ...) so host tests can
# link Debian's libz beside it.
set(MALVEN_ZLIB_DIR ${MALVEN_DEPS_DIR}/zlib)
if(NOT EXISTS ${MALVEN_ZLIB_DIR}/inflate.c)
  message(FATAL_ERROR "zlib source not found in ${MALVEN_ZLIB_DIR}: run scripts/install-deps")
endif()
set(MALVEN_ZLIB_SOURCES
  ${MALVEN_ZLIB_DIR}/inflate.c
  ${MALVEN_ZLIB_DIR}/inftrees.c
  ${MALVEN_ZLIB_DIR}/inffast.c
  ${MALVEN_ZLIB_DIR}/adler32.c
  ${CMAKE_CURRENT_SOURCE_DIR}/zlib_workspace_size.c)
set(MALVEN_ZLIB_DEFINES Z_SOLO NO_GZIP HAVE_MEMCPY Z_PREFIX)
set(MALVEN_ZLIB_OPTIONS
  -include ${CMAKE_CURRENT_SOURCE_DIR}/zlib_freestanding.h
  # zlib is a dependency: its warnings are not ours to fix.
  -w)

add_library(kimage_zlib STATIC ${MALVEN_ZLIB_SOURCES})
target_link_libraries(kimage_zlib PRIVATE malven_image_flags)
add_library(kimage_zlib_host STATIC ${MALVEN_ZLIB_SOURCES})
target_link_libraries(kimage_zlib_host PRIVATE malven_host_flags)
foreach(lib kimage_zlib kimage_zlib_host)
  target_compile_definitions(${lib} PRIVATE ${MALVEN_ZLIB_DEFINES})
  target_compile_options(${lib} PRIVATE ${MALVEN_ZLIB_OPTIONS})
  target_include_directories(${lib} PRIVATE ${MALVEN_ZLIB_DIR})
endforeach()

kimage_core_add_sources(
  boot_heap.cpp
  gzip_header.cpp
  payload_inflate.cpp
  elf_placement.cpp
  kernel_relocation.cpp
  decompress_and_place.cpp)
# Where the payload sits: the image's own bytes, or what a host test chose.
target_sources(kimage_core PRIVATE image_payload.cpp)
target_sources(kimage_core_host PRIVATE fake_image_payload.cpp)
kimage_core_link(IMAGE kimage_zlib HOST kimage_zlib_host)
# The one source that includes zlib.h sees the same definitions as zlib.
set_source_files_properties(payload_inflate.cpp PROPERTIES
  COMPILE_DEFINITIONS "${MALVEN_ZLIB_DEFINES}"
  INCLUDE_DIRECTORIES ${MALVEN_ZLIB_DIR})

# Tests.
malven_test(kimage_boot_heap_test SOURCES boot_heap_test.cpp LIBS kimage_core_host)
malven_test(kimage_gzip_header_test SOURCES gzip_header_test.cpp LIBS kimage_core_host)
malven_test(kimage_decompress_and_place_test SOURCES decompress_and_place_test.cpp
  LIBS kimage_core_host malven_fixtures)
malven_test(kimage_decompress_probe_test SOURCES decompress_probe_test.cpp
  LIBS kimage_core_host kimage_tools)
target_compile_definitions(kimage_decompress_probe_test PRIVATE PROBE_ELF="$<TARGET_FILE:probe>")
add_dependencies(kimage_decompress_probe_test probe)
malven_test(kimage_decompress_fuzz_test SOURCES decompress_fuzz_test.cpp
  LIBS kimage_core_host malven_fixtures LABELS fuzz)
