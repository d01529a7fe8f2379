# ASan + UBSan for every target of the build; any undefined behaviour is fatal.
if(LUMRA_SANITIZE)
  # -O1, as the sanitizers' makers advise: the reports keep their lines, and the build takes a
  # third less time than at -O2, which a two-core CI run needs.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # GCC's guess at uninitialised reads misfires on the sanitizers' instrumented code (moves
  # of std::variant at -O1); the regular build keeps the warning, and ASan checks the reads.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
