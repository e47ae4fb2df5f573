# Turns a binary file into a C++ source with its bytes as a constant array.
# cmake -DINPUT=file -DOUTPUT=source.cpp -DNAME=function -P embed_file.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.\n#include \"image/hyper_image.h\"\n\nnamespace padload {\n\nnamespace {\nconstexpr uint8_t kImage[${size}] = {\n${bytes}};\n}  // namespace\n\nstd::span<const uint8_t> ${NAME}() { return kImage; }\nconst char* ${NAME}File() { return \"${INPUT}\"; }\n\n}  // namespace padload\n")
