# Writes a C++ header that holds the bytes of text files as string literals.
# Usage: cmake -DOUTPUT=<header> -DNAMES=<n1;n2> -DINPUTS=<f1;f2> -P embed_text.cmake
# Every byte is written as a \x escape, so the text needs no quoting rules of its own.
set(body "// Generated at build time from the skill texts beside the enable sources.\n#pragma once\n\n#include <string_view>\n\nnamespace app_lib::enable::embedded {\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET INPUTS ${i} input)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "\ninline constexpr std::string_view ${name}{\"${escaped}\", ${size}};\n")
endforeach()
string(APPEND body "\n}  // namespace app_lib::enable::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
