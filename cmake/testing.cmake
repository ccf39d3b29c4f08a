# How test programs are declared: natively they run as they are; in a Windows
# cross build CTest runs them under Wine in a private prefix of this build.

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(ACTIVATION_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  # Wine's first process starts background services that keep the standard
  # handles they inherit, so the prefix is booted once with output discarded
  # before any test captures output; the last step stops those services.
  add_test(NAME wine_prefix_boot
           COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh" boot "${ACTIVATION_WINEPREFIX}")
  set_tests_properties(wine_prefix_boot PROPERTIES FIXTURES_SETUP wine_prefix)
  add_test(NAME wine_prefix_stop
           COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh" stop "${ACTIVATION_WINEPREFIX}")
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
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
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_FIXTURE_DIR)
    target_compile_definitions(${ARG_NAME} PRIVATE
      ACTIVATION_FIXTURE_DIR="${ACTIVATION_SOURCE_PATH_PREFIX}${ARG_FIXTURE_DIR}")
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_brief=1)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set_tests_properties(${ARG_NAME} PROPERTIES
      FIXTURES_REQUIRED wine_prefix
      ENVIRONMENT "WINEPREFIX=${ACTIVATION_WINEPREFIX};WINEDEBUG=-all")
  endif()
endfunction()
