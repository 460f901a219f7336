# Writes OUTPUT_DIR/page_files.hpp and page_files.cpp: every *.js and *.html
# file of INPUT_DIR as a constant holding its exact bytes, named after the file
# in camel case (key_mask.js: keyMaskJs). Run with cmake -P.

file(GLOB inputs LIST_DIRECTORIES false "${INPUT_DIR}/*.js" "${INPUT_DIR}/*.html")
list(SORT inputs)

# The file name in camel case: key_mask.js gives keyMaskJs.
function(constant_name fileName result)
  string(REGEX REPLACE "[^A-Za-z0-9]+" ";" parts "${fileName}")
  list(POP_FRONT parts name)
  foreach(part ${parts})
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 tail)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${tail}")
  endforeach()
  set(${result} "${name}" PARENT_SCOPE)
endfunction()

# The file's bytes as string literals of hex escapes, 32 bytes a line.
function(byte_literals path result size)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR byteCount "${hexLength} / 2")
  string(REPEAT "[0-9a-f]" 64 lineOfHex)
  string(REGEX REPLACE "(${lineOfHex})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  set(${result} "    \"${escaped}\"" PARENT_SCOPE)
  set(${size} ${byteCount} PARENT_SCOPE)
endfunction()

set(header "#pragma once

// The client pages' script and HTML files, compiled in byte for byte
// (written by embed_files.cmake from the plug-in's pages/ folder).
// Constants: any thread.

#include <cstddef>
#include <string_view>

namespace ambertallow::pageFiles {

// A file's name in pages/ and its bytes.
struct File {
    std::string_view name;
    std::string_view bytes;
};

")
set(source "#include \"page_files.hpp\"

namespace ambertallow::pageFiles {
")
set(table "")
list(LENGTH inputs fileCount)
foreach(input ${inputs})
  get_filename_component(fileName "${input}" NAME)
  constant_name("${fileName}" name)
  byte_literals("${input}" literals size)
  string(APPEND header "// pages/${fileName}\nextern const std::string_view ${name};\n")
  string(APPEND source "\nconst std::string_view ${name}{\n${literals},\n    ${size}\n};\n")
  string(APPEND table "    {\"${fileName}\", ${name}},\n")
endforeach()
string(APPEND header "
// Every file above.
extern const File allFiles[${fileCount}];

}
")
string(APPEND source "
const File allFiles[${fileCount}] = {
${table}};

}
")

file(WRITE "${OUTPUT_DIR}/page_files.hpp" "${header}")
file(WRITE "${OUTPUT_DIR}/page_files.cpp" "${source}")
