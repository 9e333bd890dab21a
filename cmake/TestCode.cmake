# SPDX-License-Identifier: BSD-2-Clause-Patent
# test_code(TARGET...): the targets' own files are test code, compiled
# without optimisation whatever the build type: the driver's sources and the
# bench they run on keep the build type's, and at -O2 a test file took twice
# as long to compile for checks that run in milliseconds. They take
# <gtest/gtest.h> precompiled once for the whole build, with the flags every
# test file shares, instead of parsing it each (over a second a file).
function(test_code)
  if(NOT TARGET gtest_pch)
    set(source ${PROJECT_BINARY_DIR}/gtest_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// The precompiled <gtest/gtest.h>'s own file.\n")
    endif()
    add_library(gtest_pch OBJECT ${source})
    target_link_libraries(gtest_pch PRIVATE GTest::gtest)
    target_compile_options(gtest_pch PRIVATE -O0)
    target_precompile_headers(gtest_pch PRIVATE <gtest/gtest.h>)
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O0)
    target_precompile_headers(${target} REUSE_FROM gtest_pch)
  endforeach()
endfunction()
