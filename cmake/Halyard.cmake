# halyard_package(<dir-name>
#   SOURCES <files...>            library sources (headers are listed too, for IDEs)
#   DEPS <targets...>             public dependencies
#   TESTS <files...>              GoogleTest sources of the package's test binary
#   TEST_DEPS <targets...>        extra dependencies of the test binary
#   LABELS <labels...>            CTest labels (default: unit)
#   TEST_ENV <VAR=value...>)      environment of the tests
# Declares the static library halyard_<name> (slashes become underscores)
# and, when TESTS is given, the test binary <name>_test registered with CTest.
function(halyard_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS;TEST_ENV" ${ARGN})
  string(REPLACE "/" "_" target "${name}")
  set(lib "halyard_${target}")
  set(cpp_sources ${P_SOURCES})
  list(FILTER cpp_sources INCLUDE REGEX "\\.(cpp|cc|c)$")
  if(cpp_sources)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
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
    target_compile_definitions(${test} PRIVATE
      HALYARD_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      HALYARD_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${test}
      PROPERTIES LABELS "${P_LABELS}" ENVIRONMENT "${P_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endif()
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
