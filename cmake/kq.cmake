# Helpers that give every target of the project the same shape.

# Symbols every executable of the machine exports, so GetModuleHandleW(NULL) +
# GetProcAddress find them the way Windows finds an .exe's exports.
set(KQ_EXE_EXPORTS
  tyk_process_storage_allocate_connector
  tyk_process_storage_deallocate_connector
  onexit_register_connector_zentu_2
  on_zentu_dll_unload
  kq_process_wow64
  kq_process_console
  kq_version_resource)

function(kq_export_executable_symbols target)
  foreach(sym IN LISTS KQ_EXE_EXPORTS)
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=${sym}")
  endforeach()
  # The Win32 stand-in comes first among a program's libraries, ahead of the C library
  # and libcurl, whose name lookups and trust it routes to the machine.
  target_link_options(${target} BEFORE PRIVATE "LINKER:--push-state,--no-as-needed" "$<TARGET_FILE:kqwin32>"
                      "LINKER:--pop-state")
  target_link_libraries(${target} PRIVATE kqwin32)
endfunction()

# kq_library(<name> [SHARED] SOURCES ... [DEPS ...] [PUBLIC_INCLUDE ...])
function(kq_library name)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDE" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# kq_executable(<name> SOURCES ... [DEPS ...])
function(kq_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  kq_export_executable_symbols(${name})
endfunction()

# kq_module(<name> SOURCES ... [DEPS ...]): a maker's library stand-in, lib<name>.so,
# loaded through LoadLibraryW; only its explicitly exported entry points are visible.
function(kq_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE "LINKER:-Bsymbolic" "LINKER:--no-undefined")
  if(TARGET kq_modules)
    add_dependencies(kq_modules ${name})
  endif()
endfunction()

# kq_test_code(<target>): a test program's own code compiles at -Og whatever the build type:
# nearly all of its compile time is the optimiser's, and what it tests is the product's
# libraries, which keep the build type's flags (the benchmarks' figures with them).
function(kq_test_code target)
  target_compile_options(${target} PRIVATE -Og)
endfunction()

# kq_test(<name> [OWN_MAIN] [NO_PCH] [COST <n>] [TIMEOUT <s>] SOURCES ... [DEPS ...]): one GoogleTest
# binary, tests discovered at ctest time. OWN_MAIN: the sources bring their main (a test
# program that also answers the command lines of the program it stands in for). NO_PCH: the
# target compiles with flags of its own (a sanitizer), which the shared precompiled header
# was not built with. COST: ctest starts tests of a higher cost first, so that long ones do
# not end last in a fresh build, which has no record of earlier runs' times. SERIAL: the
# tests take something every other test shares (a per-user limit of the host) and run alone.
# TIMEOUT: ctest's limit for each test in seconds (default 300), a net for a test that hangs
# past its own bounds, never a bound of what is tested.
function(kq_test name)
  cmake_parse_arguments(A "OWN_MAIN;NO_PCH;SERIAL" "COST;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT KQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(NOT A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE kq_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} kq_testing GTest::gtest GTest::gmock)
  kq_test_code(${name})
  if(NOT A_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM kq_test_pch)
  endif()
  kq_export_executable_symbols(${name})
  if(A_SERIAL)
    set(A_SERIAL TRUE)
    # First of all: a test that runs alone started later would wait for every test then running.
    if(NOT A_COST)
      set(A_COST 1000)
    endif()
  else()
    set(A_SERIAL FALSE)
  endif()
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_COST} RUN_SERIAL ${A_SERIAL})
endfunction()

# kq_bench(<name> SOURCES ... [DEPS ...])
function(kq_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  add_dependencies(benchmarks ${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  kq_export_executable_symbols(${name})
endfunction()

# kq_version_resource(<target> VERSION <a.b.c.d> [PRODUCT_VERSION <a.b.c.d>] [STRINGS <Name=Value>...]):
# gives an executable or library the version resource that GetFileVersionInfoW reads
# (FILETYPE 1 for an executable, 2 for a library; string table 0409/04B0), as text in
# the ELF section .kq_version of the linked file.
function(kq_version_resource target)
  cmake_parse_arguments(A "" "VERSION;PRODUCT_VERSION" "STRINGS" ${ARGN})
  if(NOT A_VERSION)
    message(FATAL_ERROR "kq_version_resource(${target}): VERSION is required")
  endif()
  if(NOT A_PRODUCT_VERSION)
    set(A_PRODUCT_VERSION ${A_VERSION})
  endif()
  set(type "$<IF:$<STREQUAL:$<TARGET_PROPERTY:${target},TYPE>,EXECUTABLE>,1,2>")
  set(content "FILEVERSION=${A_VERSION}\nPRODUCTVERSION=${A_PRODUCT_VERSION}\nFILETYPE=${type}\nTRANSLATION=0409 04B0\n")
  foreach(entry IN LISTS A_STRINGS)
    string(APPEND content "${entry}\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.txt)
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  # A changed resource links the target again, which adds the section anew.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section .kq_version=${file} --set-section-flags .kq_version=noload,readonly
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
