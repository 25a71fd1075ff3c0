# The run-time of the boot-protocol road: processor checks and feature
# survey, paging switch and trampoline, identity page tables and the
# page-fault handler, interrupt tables and entry stubs, the decompressor
# main, and the stand-ins for guest support that later work fills in.
# Included by CMakeLists.txt.

kimage_core_add_sources(
  cpu_features.cpp
  cpu_baseline.cpp
  paging_mode.cpp
  paging_switch.cpp
  paging_trampoline32.S
  identity_map.cpp
  boot_page_fault.cpp
  interrupt_tables.cpp
  exception_entries64.S
  sev_guest.cpp
  ghcb_protocol.cpp
  vc_exception.cpp
  tdx_guest.cpp
  memory_acceptance.cpp
  acpi_root_pointer.cpp
  random_placement.cpp
  random_boot_value.cpp
  release_banner.cpp)

kimage_core_add_sources(decompress_kernel_main.cpp)

# Host tests see the image's layout symbols at their real offsets.
target_sources(kimage_core_host PRIVATE fake_image_layout.S)

# 32-bit code the 32-bit entry calls. The processor check is
# cpu_baseline.cpp built a second time, as 32-bit code linked into a flat
# blob; linking it at two bases must give the same bytes (no absolute
# address inside), or the build fails.
add_library(kimage_cpu_baseline32 OBJECT cpu_baseline.cpp cpu_baseline_hardware32.cpp)
target_compile_options(kimage_cpu_baseline32 PRIVATE
  -m32 -march=i386 -ffreestanding -fno-pic -fno-pie -O2 -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-stack-protector
  -fcf-protection=none -mgeneral-regs-only -ffunction-sections -fdata-sections -Wall -Wextra)
set(cpu_baseline32_script ${CMAKE_CURRENT_SOURCE_DIR}/verify_cpu_baseline32.ld)
set(cpu_baseline32_dir ${CMAKE_CURRENT_BINARY_DIR}/cpu_baseline32)
set(cpu_baseline32_blob ${cpu_baseline32_dir}/verify_cpu_baseline32.bin)
add_custom_command(OUTPUT ${cpu_baseline32_blob}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${cpu_baseline32_dir}
  COMMAND ${CMAKE_LINKER} -m elf_i386 -T ${cpu_baseline32_script} --defsym=blob_base=0
          -o ${cpu_baseline32_dir}/at0.elf $<TARGET_OBJECTS:kimage_cpu_baseline32>
  COMMAND ${CMAKE_LINKER} -m elf_i386 -T ${cpu_baseline32_script} --defsym=blob_base=0x123000
          -o ${cpu_baseline32_dir}/at1.elf $<TARGET_OBJECTS:kimage_cpu_baseline32>
  COMMAND ${CMAKE_OBJCOPY} -O binary ${cpu_baseline32_dir}/at0.elf ${cpu_baseline32_dir}/at0.bin
  COMMAND ${CMAKE_OBJCOPY} -O binary ${cpu_baseline32_dir}/at1.elf ${cpu_baseline32_dir}/at1.bin
  COMMAND ${CMAKE_COMMAND} -E compare_files ${cpu_baseline32_dir}/at0.bin ${cpu_baseline32_dir}/at1.bin
  COMMAND ${CMAKE_COMMAND} -E copy ${cpu_baseline32_dir}/at0.bin ${cpu_baseline32_blob}
  DEPENDS kimage_cpu_baseline32 $<TARGET_OBJECTS:kimage_cpu_baseline32> ${cpu_baseline32_script}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the 32-bit processor check")
set_source_files_properties(verify_cpu_baseline32.S PROPERTIES
  COMPILE_OPTIONS "-Wa,-I${cpu_baseline32_dir}"
  OBJECT_DEPENDS ${cpu_baseline32_blob})
target_sources(kimage_core PRIVATE verify_cpu_baseline32.S sev_guest32.S vc_exception32.S)

# Unit tests, on the fake hardware.
malven_test(kimage_identity_map_test SOURCES identity_map_test.cpp LIBS kimage_core_host)
malven_test(kimage_boot_page_fault_test SOURCES boot_page_fault_test.cpp exception_entry_harness64.S
            LIBS kimage_core_host)
malven_test(kimage_interrupt_tables_test SOURCES interrupt_tables_test.cpp exception_entry_harness64.S
            LIBS kimage_core_host)
malven_test(kimage_cpu_features_test SOURCES cpu_features_test.cpp LIBS kimage_core_host)
malven_test(kimage_cpu_baseline_test SOURCES cpu_baseline_test.cpp LIBS kimage_core_host)
malven_test(kimage_paging_switch_test SOURCES paging_switch_test.cpp LIBS kimage_core_host)
malven_test(kimage_random_boot_value_test SOURCES random_boot_value_test.cpp LIBS kimage_core_host)
malven_test(kimage_sev_guest_test SOURCES sev_guest_test.cpp LIBS kimage_core_host)
malven_test(kimage_memory_acceptance_test SOURCES memory_acceptance_test.cpp LIBS kimage_core_host)
malven_test(kimage_decompress_kernel_main_test SOURCES decompress_kernel_main_test.cpp
            LIBS kimage_core_host malven_fixtures)
# The image's data (its boot heap) must lie below 2^46, as in the image.
target_link_options(kimage_decompress_kernel_main_test PRIVATE -no-pie)
