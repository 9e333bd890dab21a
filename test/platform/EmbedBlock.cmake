# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake -DBLOCK=FILE -DOUT=SOURCE -P EmbedBlock.cmake: the File case of the
# test platform, serving FILE's bytes, as a C++ source.
file(READ ${BLOCK} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${BLOCK} is empty: there is no block to serve")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.new "// SPDX-License-Identifier: BSD-2-Clause-Patent
// Generated from ${BLOCK}: this image of the test platform serves its ${size} bytes.
#include \"TestPlatform.h\"

static const UINT8 Bytes[${size}] = {${bytes}};

extern const PLATFORM_BLOCK_CASE PlatformBlockCase = PLATFORM_BLOCK_CASE::File;
extern const CHAR8 PlatformBlockCaseName[] = \"File\";
extern const PLATFORM_FILE_BLOCK PlatformFileBlock = {Bytes, sizeof(Bytes)};
")
file(RENAME ${OUT}.new ${OUT})
