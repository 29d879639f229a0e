# wendro_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>] [LABELS <labels...>])
# Builds one GoogleTest executable and registers each of its test cases with CTest.
include(GoogleTest)
function(wendro_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock wendro_test_main ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;WENDRO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;WENDRO_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENV}"
      LABELS "${ARG_LABELS}"
      TIMEOUT 120)
endfunction()
