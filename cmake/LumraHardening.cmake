# The hardening every program of the build gets, the set Debian builds its own packages
# with plus immediate binding: fortified libc calls, stack protection, and a global offset
# table that is read-only once the program has started (relro with bind-now), so a stray
# write cannot redirect a library call. Debian's compilers make position-independent
# executables without being asked.
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Fortification needs an optimised build (glibc warns, and -Werror fails, without one),
# and it hides overflows from the sanitizers, which check the same calls themselves.
if(NOT LUMRA_SANITIZE AND NOT LUMRA_FUZZ)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
