# Writes the source file of the TLS roots compiled into the program: the certificates of
# one folder, in the order of their names, so that the same folder gives the same bytes on
# every machine. The build gives it Debian's Mozilla set of the ca-certificates package;
# the system's store (/etc/ssl/certs) is never read, since it also holds whatever local
# authorities the machine's administrator added, and those must not be trusted by every
# program built there.
# Run as a build step:
#   cmake -D CA_FOLDER=<folder of .crt files> -D TEMPLATE=<web_roots.cpp.in>
#         -D OUTPUT=<web_roots.cpp> -P LumraWebRoots.cmake
foreach(argument CA_FOLDER TEMPLATE OUTPUT)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "LumraWebRoots.cmake needs -D ${argument}=...")
  endif()
endforeach()

file(GLOB certificate_files LIST_DIRECTORIES false "${CA_FOLDER}/*.crt")
list(SORT certificate_files COMPARE STRING)
if(NOT certificate_files)
  message(FATAL_ERROR "No certificates (*.crt) in ${CA_FOLDER}: install the ca-certificates package")
endif()

set(LUMRA_WEB_ROOTS_PEM "")
foreach(file IN LISTS certificate_files)
  file(READ "${file}" certificate)
  # A file without a final line break would run into the next one's first line.
  if(NOT certificate MATCHES "\n$")
    string(APPEND certificate "\n")
  endif()
  string(APPEND LUMRA_WEB_ROOTS_PEM "${certificate}")
endforeach()
set(LUMRA_CA_FOLDER "${CA_FOLDER}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
