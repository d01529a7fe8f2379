# lumra_set_warnings(<target>): the project's warning set, fatal when LUMRA_WERROR is on.
function(lumra_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough
    $<$<BOOL:${LUMRA_WERROR}>:-Werror>)
endfunction()
