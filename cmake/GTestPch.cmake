# gtest_precompiled(TARGET...): the targets' C++ files take <gtest/gtest.h>
# precompiled once for the whole build instead of parsing it each (over a
# second of every test file's compile). The header is compiled with the
# build's flags alone, which every test program shares; a program's own
# definitions and warnings still apply to its files.
function(gtest_precompiled)
  if(NOT TARGET gtest_pch)
    set(source ${PROJECT_BINARY_DIR}/gtest_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// The precompiled <gtest/gtest.h>'s own file.\n")
    endif()
    add_library(gtest_pch OBJECT ${source})
    target_link_libraries(gtest_pch PRIVATE GTest::gtest)
    target_precompile_headers(gtest_pch PRIVATE <gtest/gtest.h>)
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM gtest_pch)
  endforeach()
endfunction()
