# Writes a C++ source that holds files as byte arrays (run with cmake -P).
#   -DOUT=<file.cpp> -DBASE=<dir> -DFILES=<a;b;...> (relative to BASE)
#   -DNAMESPACE=<ns> -DFUNCTION=<name>
# The source defines `std::span<const tamo::shell::EmbeddedFile> <ns>::<name>()`,
# each file under its path relative to BASE.
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from the files below; do not edit.\n#include <span>\n\n#include \"shell/file_tree.h\"\n\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${BASE}/${f}" hex HEX)
  file(SIZE "${BASE}/${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "// ${f}\nconst unsigned char kData${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${f}\", std::string_view(reinterpret_cast<const char*>(kData${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const tamo::shell::EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "namespace ${NAMESPACE} {\nstd::span<const tamo::shell::EmbeddedFile> ${FUNCTION}() { return kFiles; }\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
