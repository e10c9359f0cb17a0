# Writes a C++ source holding every file under ASSET_DIR as a byte array and
# the table of embedded_assets() over them.
#   cmake -DASSET_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_assets.cmake
# Runs at build time; needs nothing but CMake.
if(NOT ASSET_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_assets: ASSET_DIR and OUTPUT are required")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)

# 64 bytes per source line.
string(REPEAT "[0-9a-f][0-9a-f]" 64 line_pattern)

set(body "")
set(table "")
set(index 0)
foreach(rel ${files})
  file(READ ${ASSET_DIR}/${rel} hex HEX)
  file(SIZE ${ASSET_DIR}/${rel} size)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(APPEND body "alignas(16) const unsigned char kAsset${index}[] =\n    \"${hex}\";\n")
  string(REPLACE "\"" "\\\"" quoted_path "/${rel}")
  string(APPEND table "    {\"${quoted_path}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  message(FATAL_ERROR "embed_assets: no files under ${ASSET_DIR}")
endif()

set(content "// Generated at build time from ${ASSET_DIR}; do not edit.
#include \"desktop/core/app_context.h\"

namespace orv::desktop {
namespace {
${body}
constexpr EmbeddedAsset kAssets[] = {
${table}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

}  // namespace orv::desktop
")

# Rewritten only when changed, so an unchanged folder rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
