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
  # A program that faults starts the stand-in's fault helper.
  if(NOT target STREQUAL "kqfaulthelper")
    add_dependencies(${target} kqfaulthelper)
  endif()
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
# past its own bounds, never a bound of what is tested. FILESYSTEM: regular expressions of
# the tests ("Suite.Case") whose outcome rests on the temp folder's file system (inode
# numbers, extended attributes, birth times): they get the ctest label "filesystem", which
# CI runs a second time with the temp folder on tmpfs. Every test is labelled with its
# program's name too (`ctest -L '^machine_tests$'`).
function(kq_test name)
  cmake_parse_arguments(A "OWN_MAIN;NO_PCH;SERIAL" "COST;TIMEOUT" "SOURCES;DEPS;FILESYSTEM" ${ARGN})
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
    PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${A_COST} RUN_SERIAL ${A_SERIAL} LABELS ${name})
  if(A_FILESYSTEM)
    # The tests are discovered when ctest starts: labelled by a script ctest includes after
    # the discovery's, over the list of names it leaves.
    list(JOIN A_FILESYSTEM "|" pattern)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script}
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  if(test MATCHES [==[^(${pattern})$]==])\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${name};filesystem\")\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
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

# Every target defined under <dir>, its subfolders included.
function(kq_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kq_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sources that compile alone, each with its reason: most share a file-local name (the
# names after "#") with another source of their program or library, or put a name in
# scope for the sources after them (a using-declaration or a namespace alias at file
# level). A shared name is better renamed than listed: the test unity_names fails when two
# sources of one batch define the same file-local name, a clash the compiler may not see
# (another overload, a default argument).
set(KQ_UNITY_ALONE
  features/opm/src/shared_value.cpp  # kView
  features/opm/src/tests/gre_condition_evaluator_test.cpp  # file-level using-declarations
  features/opm/src/tests/opm_base_test.cpp  # file-level using-declarations
  features/opm/src/tests/storage_test.cpp  # kOpmFolder
  features/opm/src/validator.cpp  # kNever
  framework/adapter_network_event_notifier/tests/nlm_change_detection_test.cpp  # kHome
  framework/adapter_network_event_notifier/tests/route_manager_test.cpp  # did not compile batched when batching began; not traced since
  framework/gpb/tests/telemetry_messages_test.cpp  # bytes
  framework/kelvaransync/tests/syncer_test.cpp  # kConfig
  framework/nevo/tests/checks/connectivity_probe_test.cpp  # kExpected
  framework/nevo/tests/engine_log_test.cpp  # g_component
  framework/nevo/tests/storage/storage_requests_test.cpp  # id_text
  framework/nevo/tests/thread_procedure_wrapper_test.cpp  # g_component
  framework/ormela/tests/state_test.cpp  # file-level using-declarations
  framework/standalone/tests/product_identity_test.cpp  # kLanguage, kPrennaIni, kSetupIni
  platform/machine/src/image_loader.cpp  # w
  platform/modules/tykreport/tests/upload_test.cpp  # kFolder
  platform/win32/src/task_scheduler_v1.cpp  # file-level namespace aliases
  platform/win32/tests/iphlpapi_test.cpp  # a file-level using-declaration
  platform/win32/tests/threads_test.cpp  # kPatience
  platform/win32/tests/timers_test.cpp  # kPatience
  platform/win32/tests/winsock_icmp_test.cpp  # did not compile batched when batching began; not traced since
  platform/win32/tests/winsock_sockets_test.cpp  # a file-level using-declaration; the test kit's NTP server
  projects/standalone/Kilnquest/Modules/PerformanceMeterLib/tests/discharge_window_test.cpp  # kAvg, kAvgDesign, kAvgDesignStr, kAvgStr
  tests/e2e/kelvaran_e2e_test.cpp  # kConfigDef, kLog, kPrennaIni
  tests/e2e/nevo_e2e_test.cpp  # kEngineLog, kLog
  tests/e2e/opm_e2e_test.cpp  # kConfigDef, kEngineLog, kLog, kPrennaIni
  tests/e2e/radios_e2e_test.cpp  # kBrightness, kLog, kService
  tests/e2e/restore_e2e_test.cpp  # kBrightness, kLog, kPatience, kProgram, kService
  tools/kqmachine/app_command.cpp  # usage
  tools/kqmachine/battery_command.cpp  # history, show, usage
  tools/kqmachine/cert_command.cpp  # usage
  tools/kqmachine/clock_command.cpp  # show, usage
  tools/kqmachine/net_command.cpp  # parse, usage
  tools/kqmachine/nlm_command.cpp  # parse, usage
  tools/kqmachine/power_command.cpp  # error, show, usage
  tools/kqmachine/proxy_command.cpp  # usage
  tools/kqmachine/service_command.cpp  # Options, error, history, print, state_name, usage
  tools/kqmachine/settings_command.cpp  # usage
  tools/kqmachine/task_command.cpp  # print, state_name, usage
  tools/kqmachine/telemetry_command.cpp  # usage
)

# kq_unity_build(<folder>...): the programs and shared libraries under the folders compile
# their sources in batches of eight, one compiler run a batch: most of a product source's
# time was parsing the same standard, jsoncpp and stand-in headers again, and most of a
# test source's was generating the same GoogleTest code again. Every object of such a
# target is linked anyway, so batching changes nothing of what a binary holds. A static
# library keeps one object a source: a program takes only the objects it needs from it,
# and a batch would bring the others (their initialisers included) along.
# A source that defines a macro or opens a namespace for the code after it (#define, a
# "using namespace" at file level) compiles alone, so nothing of it reaches the sources
# batched after it; so does one that includes the host's socket headers, whose
# declarations clash with Winsock's, and a generated source, which cannot be read before
# it exists.
function(kq_unity_build)
  foreach(dir IN LISTS ARGN)
    kq_targets_under(${dir} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        continue()
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.(cpp|cc|c)$")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
        get_property(generated SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY GENERATED)
        set(alone TRUE)
        if(NOT generated AND EXISTS ${path} AND NOT relative IN_LIST KQ_UNITY_ALONE)
          file(STRINGS ${path} leaks REGEX "^([ \t]*#[ \t]*define[ \t]|using[ \t]+namespace[ \t]|[ \t]*#[ \t]*include[ \t]*<(netdb|ifaddrs|arpa/inet|net/if|sys/socket|netinet/[a-z_]+|linux/[a-z_]+)\\.h>)")
          if(NOT leaks)
            set(alone FALSE)
          endif()
        endif()
        if(alone)
          set_property(SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
