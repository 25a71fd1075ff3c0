# Shared target helpers. Every host program, library and test links
# malven_host_flags (warnings, and the sanitizers in the sanitizer tree);
# freestanding image code uses malven_image_flags instead and never gets
# the sanitizers.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

add_library(malven_host_flags INTERFACE)
target_compile_options(malven_host_flags INTERFACE -Wall -Wextra)
if(MALVEN_SANITIZE)
  target_compile_options(malven_host_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(malven_host_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(malven_host_flags INTERFACE MALVEN_SANITIZE=1)
endif()

# Flags of code that runs inside the boot image: freestanding, position
# independent, no SSE, no red zone, no stack protector, nothing that needs
# run-time support.
add_library(malven_image_flags INTERFACE)
target_compile_options(malven_image_flags INTERFACE
  -Wall -Wextra -m64
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -ffreestanding -fno-asynchronous-unwind-tables -fno-stack-protector
  -fcf-protection=none -mno-red-zone -mgeneral-regs-only -fpie
  -fvisibility=hidden -fno-delete-null-pointer-checks)

# malven_set_test_properties(NAME LABELS TIMEOUT RESOURCES LOCKS): the
# properties both kinds of test share (RESOURCES and LOCKS may be empty).
function(malven_set_test_properties name labels timeout resources locks)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  if(resources)
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "${resources}")
  endif()
  if(locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

# malven_test(NAME SOURCES src... [LIBS lib...] [LABELS label...]
#             [TIMEOUT s] [RESOURCES groups] [LOCKS lock...] [ARGS arg...])
# Builds a GoogleTest program and registers it as one CTest test.
# LABELS: unit (fast, unprivileged), fuzz (short fixed-seed runs),
# integration (root, loop devices, namespaces), qemu (boots).
function(malven_test name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCES" "SOURCES;LIBS;LABELS;LOCKS;ARGS;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads malven_host_flags)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  malven_set_test_properties(${name} "${T_LABELS}" ${T_TIMEOUT} "${T_RESOURCES}" "${T_LOCKS}")
endfunction()

# malven_script_test(NAME COMMAND cmd... [LABELS ..] [TIMEOUT s] [RESOURCES ..] [LOCKS ..])
# Registers a test that is a command (a shell or python scenario).
function(malven_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCES" "COMMAND;LABELS;LOCKS" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  malven_set_test_properties(${name} "${T_LABELS}" ${T_TIMEOUT} "${T_RESOURCES}" "${T_LOCKS}")
endfunction()
