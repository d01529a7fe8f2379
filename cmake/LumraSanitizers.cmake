# ASan + UBSan for every target of the build; any undefined behaviour is fatal.
if(LUMRA_SANITIZE)
  # -O1, as the sanitizers' makers advise: the reports keep their lines, and the build takes a
  # third less time than at -O2, which a two-core CI run needs.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
