# lumra_embed_pages(<target> DIR <folder> FUNCTION <name> HEADER <include path>)
#
# Compresses every file under <folder> with Brotli at build time and adds to <target> a
# generated source defining `lumra::manifest::EmbeddedPageTable lumra::manifest::<name>()`,
# whose keys are "/" followed by each file's path relative to <folder>. The declaration
# is generated as <include path> on the target's include path. A missing or empty folder
# gives an empty table, so the build works before any page exists.
function(lumra_embed_pages target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR;FUNCTION;HEADER" "")
  if(NOT arg_DIR OR NOT arg_FUNCTION OR NOT arg_HEADER)
    message(FATAL_ERROR "lumra_embed_pages: DIR, FUNCTION and HEADER are required")
  endif()

  file(GLOB_RECURSE pages CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${arg_DIR}" "${arg_DIR}/*")
  list(TRANSFORM pages PREPEND "${arg_DIR}/" OUTPUT_VARIABLE page_paths)

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded_pages")
  set(source "${out_dir}/${arg_FUNCTION}.cpp")
  set(header "${out_dir}/include/${arg_HEADER}")
  add_custom_command(
    OUTPUT "${source}" "${header}"
    COMMAND lumra_embed_pages_tool "${source}" "${header}" "${arg_HEADER}" "${arg_FUNCTION}"
            "${arg_DIR}" ${pages}
    DEPENDS lumra_embed_pages_tool ${page_paths}
    COMMENT "Compressing the pages of ${arg_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${out_dir}/include>")
endfunction()
