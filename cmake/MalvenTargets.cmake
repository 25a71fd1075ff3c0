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
if(MALVEN_FUZZ)
  # The fuzz tree (clang only): every host library is instrumented for
  # libFuzzer's coverage and runs under both sanitizers; the harnesses link
  # libFuzzer's driver (malven_fuzz below).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MALVEN_FUZZ needs clang (CC=clang CXX=clang++): libFuzzer is clang's")
  endif()
  target_compile_options(malven_host_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(malven_host_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(malven_host_flags INTERFACE MALVEN_SANITIZE=1 MALVEN_FUZZ=1)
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
  if("qemu" IN_LIST labels)
    # The QEMU runner takes the UEFI helper and the firmware fixture this
    # build made (it never guesses a build folder).
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "MALVEN_QEMU_EFI_HELPER=$<TARGET_PROPERTY:boot-entry-writer,MALVEN_EFI_FILE>;MALVEN_FIRMWARE_FIXTURE=$<TARGET_PROPERTY:firmware-fixture,MALVEN_EFI_FILE>")
  endif()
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

# malven_fuzz(NAME SOURCES src... [LIBS lib...] [RUNS n] [MAX_LEN bytes])
# A fuzz harness: SOURCES define LLVMFuzzerTestOneInput and feed the bytes
# to the function the program itself uses. Its data sits beside it in
# fuzz/NAME/: seeds/ (the seed corpus), crashes/ (inputs that once failed,
# kept as regressions), pending/ (failing inputs whose mend has not landed:
# nothing replays them) and an optional NAME.dict.
#   fuzz tree (MALVEN_FUZZ): a libFuzzer program NAME, one test NAME that
#     replays seeds and crashes and then runs a fixed-seed pass of RUNS
#     executions (labels fuzz, libfuzzer), and a line in fuzz-harnesses.txt
#     for scripts/fuzz;
#   g++ trees: the same sources with a driver that runs each saved input
#     once, as the test NAME (label fuzz).
function(malven_fuzz name)
  cmake_parse_arguments(F "" "RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  set(data ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  if(NOT IS_DIRECTORY ${data}/seeds)
    message(FATAL_ERROR "fuzz harness ${name}: missing seed corpus ${data}/seeds")
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(dict "")
  if(EXISTS ${data}/${name}.dict)
    set(dict ${data}/${name}.dict)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} malven_host_flags)
  if(MALVEN_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(malven_fuzzers ${name})
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/testing/fuzz/fuzz-pass $<TARGET_FILE:${name}> ${data} ${F_RUNS} ${F_MAX_LEN}
                     "${dict}")
    malven_set_test_properties(${name} "fuzz;libfuzzer" 600 "" "")
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-harnesses.txt "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${data} ${F_MAX_LEN} ${dict}\n")
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${data}/seeds ${data}/crashes)
    malven_set_test_properties(${name} fuzz 300 "" "")
  endif()
endfunction()
