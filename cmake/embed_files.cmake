# cmake -DOUT=file.cpp -DHEADER=dir/embedded.h -DNAMESPACE=a::b -DFILES="x;y" -P embed_files.cmake
# Writes a C++ source that defines, for the header HEADER (which declares
# struct EmbeddedFile {name, bytes, size} and the two names below), the
# table kEmbeddedFiles of the files' bytes in the order given, and
# kEmbeddedFileCount. A file's name is its last path component; its bytes
# are followed by a NUL that the size leaves out.
set(text "// Made by cmake/embed_files.cmake from the files it names; do not edit.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(name "${file}" NAME)
  string(APPEND text "const char kFile${index}[] = {${bytes}'\\0'};\n\n")
  string(APPEND table "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "}  // namespace\n\n")
string(APPEND text "const EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND text "const std::size_t kEmbeddedFileCount = ${index};\n\n")
string(APPEND text "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
