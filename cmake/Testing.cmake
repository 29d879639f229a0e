# wendro_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>] [LABELS <labels...>]
#                  [TIMEOUT <seconds, 120 unless given>] [WIDGETS])
# Builds one GoogleTest executable and registers each of its test cases with CTest. WIDGETS runs
# it under a widgets application (Qt's own dialogs need one).
include(GoogleTest)
function(wendro_add_gtest name)
  cmake_parse_arguments(ARG "WIDGETS" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set(test_main wendro_test_main)
  if(ARG_WIDGETS)
    set(test_main wendro_test_main_widgets)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest ${test_main} ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # gtest_discover_tests flattens PROPERTIES into name/value pairs, which splits a list-valued
  # ENVIRONMENT (and an empty LABELS) into bogus pairs. The environment therefore travels through
  # the target's launcher, used both for discovery and for every test run.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen WENDRO_BIN_DIR=${CMAKE_BINARY_DIR}/bin
    WENDRO_SOURCE_DIR=${CMAKE_SOURCE_DIR} ${ARG_ENV})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "\\;" labels)
    list(APPEND props LABELS "${labels}")
  endif()
  # A parameterised case is named by its name generator, or by its index: never by a dump of
  # the parameter's bytes, which changes with every build.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
endfunction()
