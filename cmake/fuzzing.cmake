# libFuzzer targets, built by the `fuzz` preset (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer). Each is also a CTest test that runs a short,
# fixed number of inputs from its seed corpus.

if(NOT DEFINED ACTIVATION_FUZZ_RUNS)
  set(ACTIVATION_FUZZ_RUNS 200000)  # inputs each fuzz target tries under CTest
endif()

# activation_add_fuzzer(NAME name SOURCE file LIBRARIES ... SEEDS dir...)
function(activation_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;SOURCE" "LIBRARIES;SEEDS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCE})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  # libFuzzer adds what it finds to its first corpus folder: a folder of the
  # build, so that the seeds in the source tree stay as they are.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${ARG_NAME}
           COMMAND ${ARG_NAME} -runs=${ACTIVATION_FUZZ_RUNS} -seed=1 -max_len=4096
                   ${corpus} ${ARG_SEEDS})
endfunction()
