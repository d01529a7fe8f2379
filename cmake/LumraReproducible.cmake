# Source and build folders never enter what the compiler writes (__FILE__ in assertion
# texts, the paths and compilation folder of the debug information, and through those the
# build ID that survives stripping), so two builds of the same sources in different
# folders give the same program. The build folder is mapped last because it often lies
# inside the source folder, and the last matching map wins.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
