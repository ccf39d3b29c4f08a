# How test programs are declared: natively they run as they are; in a Windows
# cross build CTest runs them under Wine in a private prefix of this build.

if(CMAKE_CROSSCOMPILING AND WIN32)
  # Debian's own Python where it is there: its packages are the ones that
  # scripts/install-deps.sh installs.
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(ACTIVATION_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  set(ACTIVATION_WINE_HARNESS "${PROJECT_SOURCE_DIR}/testing/wine_prefix.py")
  # Wine's first process starts background services that keep the standard
  # handles they inherit, so the prefix is booted once, its output kept in a
  # log, before any test captures output; the last step stops those services.
  # Each boot also puts the user environment back as a new prefix has it;
  # each of its steps ends within wine_prefix.py's STEP_TIMEOUT.
  add_test(NAME wine_prefix_boot
           COMMAND ${Python3_EXECUTABLE} ${ACTIVATION_WINE_HARNESS} boot ${ACTIVATION_WINEPREFIX})
  set_tests_properties(wine_prefix_boot PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 900)
  add_test(NAME wine_prefix_stop
           COMMAND ${Python3_EXECUTABLE} ${ACTIVATION_WINE_HARNESS} stop ${ACTIVATION_WINEPREFIX})
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 300)
  # Tests see the sources through Wine's Z: drive.
  set(ACTIVATION_SOURCE_PATH_PREFIX "Z:")
else()
  set(ACTIVATION_SOURCE_PATH_PREFIX "")
endif()

# activation_add_test(NAME name SOURCES ... LIBRARIES ... [FIXTURE_DIR dir])
# Builds a GoogleTest program and registers it with CTest as one test.
function(activation_add_test)
  cmake_parse_arguments(ARG "" "NAME;FIXTURE_DIR" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if(WIN32)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} activation_windows_1252 activation_test_main)
  else()
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} activation_windows_1252 GTest::gtest_main)
  endif()
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  # The code under test keeps its build's optimisation; the test programs'
  # own sources, mostly GoogleTest's macros, compile far sooner without it.
  if(NOT MSVC)
    target_compile_options(${ARG_NAME} PRIVATE -O0)
  endif()
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # Only Wine runs them, with no debugger; mingw's compiler and linker
    # spend a good part of the build on their debug information.
    target_compile_options(${ARG_NAME} PRIVATE -g0)
  endif()
  # GoogleTest's header is most of what a test source parses: the first test
  # program compiles it once and the others reuse it. The compiler takes it
  # only where the flags and definitions it was made with hold, so the fixture
  # folder is defined on the sources rather than on the program.
  get_property(pch_owner GLOBAL PROPERTY ACTIVATION_TEST_PCH_OWNER)
  if(pch_owner)
    target_precompile_headers(${ARG_NAME} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${ARG_NAME} PRIVATE <gtest/gtest.h>)
    set_property(GLOBAL PROPERTY ACTIVATION_TEST_PCH_OWNER ${ARG_NAME})
  endif()
  if(ARG_FIXTURE_DIR)
    set_property(SOURCE ${ARG_SOURCES} APPEND PROPERTY COMPILE_DEFINITIONS
      ACTIVATION_FIXTURE_DIR="${ACTIVATION_SOURCE_PATH_PREFIX}${ARG_FIXTURE_DIR}")
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_brief=1)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # Every test in the prefix may use its temporary folder: one at a time.
    set_tests_properties(${ARG_NAME} PROPERTIES
      FIXTURES_REQUIRED wine_prefix
      RESOURCE_LOCK wine_prefix_temp
      TIMEOUT 600
      ENVIRONMENT "WINEPREFIX=${ACTIVATION_WINEPREFIX};WINEDEBUG=-all")
  endif()
endfunction()
