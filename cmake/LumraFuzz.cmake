# libFuzzer targets. With LUMRA_FUZZ (clang only) every target is built as a fuzzer, and
# everything it links is instrumented for coverage and checked by ASan and UBSan. With
# the tests on, every target is also built with a small replay main and run by ctest over
# its checked-in seed corpus, so that any compiler replays the seeds.
set(LUMRA_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz_run_<name> target fuzzes")

if(LUMRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMRA_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Fuzzes every target for LUMRA_FUZZ_SECONDS, as many at once as the build runs jobs:
  # each fuzzer keeps one core busy.
  add_custom_target(fuzz_run)
endif()

# lumra_add_fuzz_target(<name> <source> <corpus_dir>): <source> defines
# LLVMFuzzerTestOneInput over the core library. Gives fuzz_<name> and fuzz_run_<name>
# (which fuzzes a scratch copy of the corpus, leaving the checked-in seeds as they are)
# with LUMRA_FUZZ, and replay_<name> with its ctest test fuzz_replay_<name> with the tests.
function(lumra_add_fuzz_target name source corpus_dir)
  cmake_path(ABSOLUTE_PATH source OUTPUT_VARIABLE source)
  if(LUMRA_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE lumra::core)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    lumra_set_warnings(fuzz_${name})

    set(scratch "${CMAKE_CURRENT_BINARY_DIR}/corpus-${name}")
    add_custom_target(fuzz_run_${name}
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${scratch}"
      COMMAND "${CMAKE_COMMAND}" -E copy_directory "${corpus_dir}" "${scratch}"
      COMMAND fuzz_${name} -max_total_time=${LUMRA_FUZZ_SECONDS} -print_final_stats=1 "${scratch}"
      DEPENDS fuzz_${name}
      COMMENT "Fuzzing ${name} for ${LUMRA_FUZZ_SECONDS} seconds")
    add_dependencies(fuzz_run fuzz_run_${name})
  endif()

  if(LUMRA_BUILD_TESTS)
    add_executable(replay_${name} ${source} "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
    target_link_libraries(replay_${name} PRIVATE lumra::core)
    lumra_set_warnings(replay_${name})
    add_test(NAME fuzz_replay_${name} COMMAND replay_${name} "${corpus_dir}")
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()
