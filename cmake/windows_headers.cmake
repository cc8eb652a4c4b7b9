# The Windows header check: every source of the product and the framework (tests aside)
# compiled, syntax only, by mingw-w64's 32-bit compiler against its Windows headers
# instead of platform/win32. What differs from Windows's own declarations (DWORD is
# unsigned long there, wchar_t two bytes, callbacks __stdcall) fails it. Nothing is
# linked: the Linux build stays what it is.
#
# Each checked target gets a flags file (its include folders and definitions, the
# stand-in's folders left out); its sources go into the parts of the check, a few folders'
# sources each ("<source><tab><its target's flags file>" lines in parts/<part>.list).
# scripts/check-windows-headers.sh runs the compiler over one part: each part is a test
# "windows_headers.<part>", so ctest runs the check beside the other tests instead of as one
# long test at the end, on the cores it has when the tests run. The test
# "windows_headers.library" precompiles the C++ library's headers for all of them first.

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

# The stand-in's own Windows (its headers and the machine's) gives way to mingw-w64's;
# the host's system folders are replaced by the links above.
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" top "${PROJECT_SOURCE_DIR}")
set(excluded "^(${top}/platform/win32/include|${top}/platform/machine/include|/usr/include(/${CMAKE_LIBRARY_ARCHITECTURE})?)/?$")

set(checked)
set(part_names)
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
    # A source of two targets is checked once, with the first one's flags.
    foreach(source IN LISTS sources)
      if(source IN_LIST checked)
        continue()
      endif()
      list(APPEND checked ${source})
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      # The part is the source's folder a few levels down: the module or the framework library.
      string(REGEX REPLACE "^projects/standalone/Kilnquest/(Modules/)?([^/]+)/.*" "\\2" part "${relative}")
      string(REGEX REPLACE "^features/opm/src/([^/]+)/.*" "opm.\\1" part "${part}")
      string(REGEX REPLACE "^features/opm/src/[^/]+$" "opm" part "${part}")
      string(REGEX REPLACE "^framework/([^/]+)/.*" "\\1" part "${part}")
      list(APPEND part_names ${part})
      list(APPEND part_${part} "${source}\t${KQ_WINDOWS_CHECK_DIR}/${target}.flags")
    endforeach()
    set(includes "$<REMOVE_DUPLICATES:$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,${excluded}>>")
    set(definitions "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>>")
    file(GENERATE OUTPUT ${KQ_WINDOWS_CHECK_DIR}/${target}.flags
      CONTENT "$<$<BOOL:${includes}>:\"-I$<JOIN:${includes},\"\n\"-I>\"\n>$<$<BOOL:${definitions}>:\"-D$<JOIN:${definitions},\"\n\"-D>\"\n>")
  endforeach()
endforeach()

# Parts of at most this many sources, so that none is the last test by far: each source
# takes a few seconds of one core.
set(part_size 10)
list(REMOVE_DUPLICATES part_names)
file(MAKE_DIRECTORY ${KQ_WINDOWS_CHECK_DIR}/parts)
add_test(NAME windows_headers.library
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-windows-headers.sh --library ${KQ_MINGW_CXX} ${KQ_WINDOWS_CHECK_DIR})
set_tests_properties(windows_headers.library PROPERTIES FIXTURES_SETUP windows_headers COST 100000 TIMEOUT 600)
foreach(part IN LISTS part_names)
  list(LENGTH part_${part} count)
  math(EXPR chunks "(${count} + ${part_size} - 1) / ${part_size}")
  foreach(chunk RANGE 1 ${chunks})
    math(EXPR first "(${chunk} - 1) * ${count} / ${chunks}")
    math(EXPR length "${chunk} * ${count} / ${chunks} - ${first}")
    list(SUBLIST part_${part} ${first} ${length} lines)
    set(name ${part})
    if(chunks GREATER 1)
      set(name ${part}.${chunk})
    endif()
    list(JOIN lines "\n" text)
    file(WRITE ${KQ_WINDOWS_CHECK_DIR}/parts/${name}.list "${text}\n")
    add_test(NAME windows_headers.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-windows-headers.sh ${KQ_MINGW_CXX} ${KQ_WINDOWS_CHECK_DIR} ${name})
    # After the long end-to-end tests have started, before the many short ones. The time-out
    # only guards against a hang: a part takes 3-4 min of an 8-core run and 15 min once
    # every core is shared several times over.
    set_tests_properties(windows_headers.${name} PROPERTIES FIXTURES_REQUIRED windows_headers COST 50 TIMEOUT 1800)
  endforeach()
endforeach()
