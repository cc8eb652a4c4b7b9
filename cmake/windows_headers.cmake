# The Windows header check: every source of the product and the framework (tests aside)
# compiled, syntax only, by mingw-w64's 32-bit compiler against its Windows headers
# instead of platform/win32. What differs from Windows's own declarations (DWORD is
# unsigned long there, wchar_t two bytes, callbacks __stdcall) fails it. Nothing is
# linked: the Linux build stays what it is.
#
# Each checked target gets a flags file (its include folders and definitions, the
# stand-in's folders left out) and a sources file; scripts/check-windows-headers.sh
# runs the compiler over them and is the test "windows_headers".

find_program(KQ_MINGW_CXX NAMES i686-w64-mingw32-g++-posix)
if(NOT KQ_BUILD_TESTS)
  return()
endif()
if(NOT KQ_MINGW_CXX)
  message(WARNING "i686-w64-mingw32-g++-posix not found (scripts/setup.sh installs it): no Windows header check")
  return()
endif()

set(KQ_WINDOWS_CHECK_DIR ${CMAKE_BINARY_DIR}/windows_headers)
file(REMOVE_RECURSE ${KQ_WINDOWS_CHECK_DIR})

# The Dependencies' headers, one link each, so that the check sees them and nothing
# else of the host's /usr/include (whose C library headers would shadow mingw-w64's).
set(deps_dir ${KQ_WINDOWS_CHECK_DIR}/deps)
file(MAKE_DIRECTORY ${deps_dir})
foreach(header boost gsl google pugixml.hpp pugiconfig.hpp)
  foreach(dir /usr/include /usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
    if(EXISTS ${dir}/${header} AND NOT EXISTS ${deps_dir}/${header})
      file(CREATE_LINK ${dir}/${header} ${deps_dir}/${header} SYMBOLIC)
    endif()
  endforeach()
endforeach()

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

# The stand-in's own Windows (its headers and the machine's) gives way to mingw-w64's;
# the host's system folders are replaced by the links above.
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" top "${PROJECT_SOURCE_DIR}")
set(excluded "^(${top}/platform/win32/include|${top}/platform/machine/include|/usr/include(/${CMAKE_LIBRARY_ARCHITECTURE})?)/?$")

foreach(area features framework projects)
  kq_targets_under(${PROJECT_SOURCE_DIR}/${area} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(target_sources ${target} SOURCES)
    set(sources)
    foreach(source IN LISTS target_sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative MATCHES "^(features|framework|projects)/.*\\.(cpp|cc)$" AND NOT relative MATCHES "/tests/")
        list(APPEND sources ${source})
      endif()
    endforeach()
    if(NOT sources)
      continue()
    endif()
    list(JOIN sources "\n" sources_text)
    file(WRITE ${KQ_WINDOWS_CHECK_DIR}/${target}.sources "${sources_text}\n")
    set(includes "$<REMOVE_DUPLICATES:$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,${excluded}>>")
    set(definitions "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>>")
    file(GENERATE OUTPUT ${KQ_WINDOWS_CHECK_DIR}/${target}.flags
      CONTENT "$<$<BOOL:${includes}>:\"-I$<JOIN:${includes},\"\n\"-I>\"\n>$<$<BOOL:${definitions}>:\"-D$<JOIN:${definitions},\"\n\"-D>\"\n>")
  endforeach()
endforeach()

add_test(NAME windows_headers
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-windows-headers.sh ${KQ_MINGW_CXX} ${KQ_WINDOWS_CHECK_DIR})
# It compiles on every core (nproc) and is started first, as the longest. It takes as many
# of ctest's slots as there are cores: scripts/test.sh gives ctest four slots a core, since
# most tests wait, so the check shares the cores with them instead of holding them all.
include(ProcessorCount)
ProcessorCount(cores)
if(cores LESS 1)
  set(cores 1)
endif()
set_tests_properties(windows_headers PROPERTIES TIMEOUT 1800 PROCESSORS ${cores} COST 100000)
