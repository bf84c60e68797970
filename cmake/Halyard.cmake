# The headers most units include and that change only with the system's
# packages (util/nlohmann_json.h only declares what util compiles). Every
# library uses the PCH of halyard_pch when HALYARD_PCH is on; test programs
# use halyard_test_pch's (with the test framework's headers) when
# HALYARD_TEST_PCH is on, the same in both builds (see HALYARD_TEST_CODE).
set(HALYARD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <tuple>
  <unordered_map> <utility> <variant> <vector> <fmt/format.h> ${PROJECT_SOURCE_DIR}/util/nlohmann_json.h)

# halyard_test_code_options(<target>)
# A test's own code compiles without optimisation: test objects were half of
# the build's compile time, and -O2 bought them nothing but slower builds.
# The code under test keeps the build type's flags.
# In the sanitizer build the test's own code is not instrumented either: the
# sanitizers watch the code under test (its libraries, and allocations
# through the linked runtime), and instrumenting the test framework's
# templates was a third of each test object's time.
# Nor with line tables: gtest names the file and line of a failed check from
# its own macros, and the code under test keeps its tables for the stack
# dumps and the sanitizers' reports.
function(halyard_test_code_options target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|Sanitize)$")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_compile_options(${target} PRIVATE -g0)
endfunction()

# The donor of a precompiled header makes it through scripts/pch-sum, which
# writes the checksum the compiler cache reads in its place.
function(halyard_pch_launcher target)
  if(HALYARD_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${HALYARD_PCH_LAUNCHER}")
  endif()
endfunction()

function(halyard_pch_donors)
  if(HALYARD_TEST_PCH)
    # Test code's own: the same flags as a test program's (see
    # halyard_discover_tests), so both builds make the same header and the
    # sanitizer build finds it, and the objects that use it, in the cache.
    add_library(halyard_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(halyard_test_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
      GTest::gmock GTest::gtest)
    set_target_properties(halyard_test_pch PROPERTIES HALYARD_TEST_CODE ON)
    halyard_test_code_options(halyard_test_pch)
    target_precompile_headers(halyard_test_pch PRIVATE ${HALYARD_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
    halyard_pch_launcher(halyard_test_pch)
  endif()
  if(NOT HALYARD_PCH)
    return()
  endif()
  add_library(halyard_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(halyard_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(halyard_pch PRIVATE ${HALYARD_PCH_HEADERS})
  halyard_pch_launcher(halyard_pch)
  # Shared libraries compile position-independent code, which a header
  # precompiled without it does not serve.
  if(HALYARD_SHARED)
    set_target_properties(halyard_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

# halyard_package(<dir-name>
#   SOURCES <files...>            library sources (headers are listed too, for IDEs)
#   DEPS <targets...>             public dependencies
#   TESTS <files...>              GoogleTest sources of the package's test binary
#   TEST_DEPS <targets...>        extra dependencies of the test binary
#   LABELS <labels...>            CTest labels (default: unit)
#   TEST_ENV <VAR=value...>)      environment of the tests
# Declares the library halyard_<name> (slashes become underscores; shared
# with HALYARD_SHARED)
# and, when TESTS is given, the test binary <name>_test registered with CTest
# by halyard_discover_tests.
function(halyard_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS;TEST_ENV" ${ARGN})
  string(REPLACE "/" "_" target "${name}")
  set(lib "halyard_${target}")
  set(cpp_sources ${P_SOURCES})
  list(FILTER cpp_sources INCLUDE REGEX "\\.(cpp|cc|c)$")
  if(cpp_sources)
    if(HALYARD_SHARED)
      add_library(${lib} SHARED ${P_SOURCES})
    else()
      add_library(${lib} STATIC ${P_SOURCES})
    endif()
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
    if(HALYARD_PCH)
      target_precompile_headers(${lib} REUSE_FROM halyard_pch)
    endif()
  else()
    # Header-only package.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS)
    if(NOT P_LABELS)
      set(P_LABELS unit)
    endif()
    set(test "${target}_test")
    add_executable(${test} ${P_TESTS})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test} PRIVATE HALYARD_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    halyard_discover_tests(${test} LABELS ${P_LABELS} ENV ${P_TEST_ENV})
  endif()
endfunction()

# halyard_discover_tests(<target> [PREFIX <text>] [LABELS <labels...>] [ENV <VAR=value...>])
# Registers the cases of a GoogleTest binary with CTest, each with every one
# of LABELS (default: unit). The PostgreSQL instances of the store fixture
# (parameter suffix /pg, suites named PostgresOnly*) carry postgres in place
# of unit, so `ctest -L unit` needs no database server and `ctest -L
# postgres` runs every PostgreSQL case. Without HALYARD in its environment
# the binary uses the repository's share/, from any working directory.
function(halyard_discover_tests target)
  cmake_parse_arguments(D "" "PREFIX" "LABELS;ENV" ${ARGN})
  if(NOT D_LABELS)
    set(D_LABELS unit)
  endif()
  set(pg_labels ${D_LABELS})
  list(REMOVE_ITEM pg_labels unit)
  list(APPEND pg_labels postgres)
  list(REMOVE_DUPLICATES pg_labels)
  if("unit" IN_LIST D_LABELS)
    set_property(GLOBAL APPEND PROPERTY HALYARD_UNIT_TEST_TARGETS ${target})
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/util/testing/default_share.cpp)
  # Its own code takes the main build's flags in the sanitizer build too
  # (CMakeLists.txt), so the sanitizer build finds its objects in the cache.
  set_target_properties(${target} PROPERTIES HALYARD_TEST_CODE ON)
  halyard_test_code_options(${target})
  if(HALYARD_TEST_PCH)
    # The header serves only a unit that defines what the donor defines
    # (fmt's FMT_SHARED among them).
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock)
    target_precompile_headers(${target} REUSE_FROM halyard_test_pch)
  endif()
  target_compile_definitions(${target} PRIVATE HALYARD_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  if(NOT HALYARD_TEST_LINE_TABLES)
    target_link_options(${target} PRIVATE LINKER:--strip-debug)
  endif()
  # Test sources share more (the framework's templates, the fixtures) and
  # compile without optimisation, so they batch in larger groups.
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${HALYARD_UNITY_TEST_BATCH})
  set(pg_cases "*/pg:PostgresOnly*")
  foreach(part other pg)
    if(part STREQUAL "pg")
      set(labels ${pg_labels})
      set(filter "${pg_cases}")
    else()
      set(labels ${D_LABELS})
      set(filter "-${pg_cases}")
    endif()
    if(part STREQUAL "other" AND CMAKE_BUILD_TYPE STREQUAL "Sanitize" AND "unit" IN_LIST D_LABELS
       AND NOT HALYARD_CASES_ALONE)
      halyard_shard_tests(${target} "${D_PREFIX}" "${filter}" "${labels}" "${D_ENV}")
      continue()
    endif()
    # The sanitizer build runs unit cases only, and the PostgreSQL ones are
    # not among them: listing them would start each sanitized program once
    # more after its link (a few tenths of a CPU-second apiece).
    if(part STREQUAL "pg" AND CMAKE_BUILD_TYPE STREQUAL "Sanitize")
      continue()
    endif()
    set(list_var "${target}_${part}_TESTS")
    gtest_discover_tests(${target} TEST_PREFIX "${D_PREFIX}" TEST_FILTER "${filter}" TEST_LIST ${list_var}
      DISCOVERY_TIMEOUT 60)
    # Labels and the environment are lists, which gtest_discover_tests does
    # not pass on whole ("LABELS a b" sets a and makes b a property name):
    # they are set on the discovered cases by a file CTest reads after the
    # discovery's own.
    set(props "LABELS [==[${labels}]==]")
    if(D_ENV)
      string(APPEND props " ENVIRONMENT [==[${D_ENV}]==]")
    endif()
    set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${part}_properties.cmake")
    file(WRITE "${props_file}"
      "if(NOT \"\${${list_var}}\" STREQUAL \"\")\n"
      "  set_tests_properties(\${${list_var}} PROPERTIES ${props})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
  endforeach()
endfunction()

# halyard_shard_tests(<target> <prefix> <filter> <labels> <env>)
# The sanitizer build runs a program's unit cases in shards, one process
# each, one shard per test source: a sanitized program loads its whole tree
# of shared libraries when it starts (up to half a second for the API
# packages), which was half of those tests' CPU when every case had a
# process of its own. The cases of a directory that sets HALYARD_CASES_ALONE
# (they share state of their process) keep a process each. A failed
# shard's output names its failed cases.
function(halyard_shard_tests target prefix filter labels env)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "_test\\.cpp$")
  list(LENGTH sources shards)
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(name "${prefix}${target}/${i}-of-${shards}")
    add_test(NAME ${name} COMMAND ${target} --gtest_filter=${filter})
    set(shard_env ${env} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" ENVIRONMENT "${shard_env}")
  endforeach()
endfunction()

# halyard_test_programs(<target> <MACRO> <program> [<MACRO> <program>...])
# Each MACRO names the path of a program of this build for the target's
# code (util/testing/built_program.h), which is built first. The path is
# given relative to the target: an absolute one differs between the main
# and the sanitizer build folders, and every object of the target would
# miss the compiler cache in the second.
function(halyard_test_programs target)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args macro program)
    set(relative "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,$<TARGET_FILE_DIR:${target}>>")
    target_compile_definitions(${target} PRIVATE
      "${macro}=::halyard::util::testing::BuiltProgram(\"${relative}\")")
    halyard_test_needs(${target} ${program})
  endwhile()
endfunction()

# halyard_test_needs(<target> <program>...)
# The programs the target's tests run are built before it is linked. Not
# with add_dependencies, which holds every object of the target until the
# programs are linked: the integration tests' objects, which wait on the
# server and every helper, compiled last and alone at the end of the build.
function(halyard_test_needs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# halyard_glob_package(<dir-name> DEPS ... TEST_DEPS ... LABELS ... TEST_ENV ...)
# The same, with the sources found in the package directory: every *.cpp is
# a library source except *_test.cpp, which make up the test binary.
function(halyard_glob_package name)
  cmake_parse_arguments(G "" "" "DEPS;TEST_DEPS;LABELS;TEST_ENV;EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(sources ${all_sources})
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(ex ${G_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(args SOURCES ${sources} DEPS ${G_DEPS})
  if(tests)
    list(APPEND args TESTS ${tests} TEST_DEPS ${G_TEST_DEPS})
    if(G_LABELS)
      list(APPEND args LABELS ${G_LABELS})
    endif()
    if(G_TEST_ENV)
      list(APPEND args TEST_ENV ${G_TEST_ENV})
    endif()
  endif()
  halyard_package(${name} ${args})
endfunction()

# halyard_unity_alone(<sources...>)
# Sources of this directory that compile on their own in unity builds: they
# define file-local helpers under names that other sources of the same
# target use too, which one unity batch cannot hold.
function(halyard_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# halyard_install_programs(<destination> <targets...>)
# Installs the programs in <destination> of the installation root without
# their debug sections and symbol tables, which were over half of each
# program's size. The dynamic symbols, which the stack dumps name frames
# from, stay. What was taken is kept apart in the install component "debug",
# which a full install leaves out (cmake --install <build> --component debug
# adds it): <destination>/.debug/<program>.debug, where gdb and addr2line
# find it through the program's debug link.
function(halyard_install_programs destination)
  foreach(target ${ARGN})
    install(TARGETS ${target} RUNTIME DESTINATION ${destination})
    set(args "\"${CMAKE_OBJCOPY}\" \"$<TARGET_FILE:${target}>\" \"${PROJECT_BINARY_DIR}/debug-sections/${destination}\" \"${destination}\"")
    set(include "include(\"${PROJECT_SOURCE_DIR}/cmake/install_program.cmake\")")
    install(CODE "${include}\nhalyard_strip_installed(${args})")
    install(CODE "${include}\nhalyard_install_debug_file(${args})" COMPONENT debug EXCLUDE_FROM_ALL)
  endforeach()
endfunction()
