# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DEFI_CXX=... -DEFI_CC=... -DEFI_LINK=...]
#       [-DREFERENCE_IMAGE=... [-DREFERENCE_IS_L3=ON]] -P Reproducible.cmake
#
# Copies what the driver image is built from to two different paths, builds
# only the image and its firmware file in each, from clean, into build folders
# at different paths, and requires the same bytes; then the same bytes as
# REFERENCE_IMAGE, the image the rest of the tests checked. The second copy is
# configured with the debug log explicitly off, so the option off is shown to
# give the release image byte for byte. Only the folders the image needs are
# copied, so the copies configure without the test suites. Both copies build
# with the compiler and linker given (those of the build under test), as the
# bytes depend on their release.

foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is required")
  endif()
endforeach()

set(parts CMakeLists.txt cmake include driver records ProcessorSmbiosPkg tools)

file(REMOVE_RECURSE ${WORK_DIR})

set(toolchain)
foreach(var EFI_CXX EFI_CC EFI_LINK)
  if(DEFINED ${var})
    list(APPEND toolchain -D${var}=${${var}})
  endif()
endforeach()

function(build_copy src bin result options)
  file(MAKE_DIRECTORY ${src})
  foreach(part IN LISTS parts)
    file(COPY ${SOURCE_DIR}/${part} DESTINATION ${src})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} ${toolchain} ${options} -S ${src} -B ${bin}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure of ${src} failed:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} --target ProcessorSmbiosDxe ProcessorSmbiosDxeFfs
                          ProcessorSmbiosDxeL3 ProcessorSmbiosDxeL3Ffs
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build in ${bin} failed:\n${out}")
  endif()
  set(${result} ${bin}/ProcessorSmbiosDxe.efi PARENT_SCOPE)
endfunction()

build_copy("${WORK_DIR}/a/src" "${WORK_DIR}/a/build" first "")
build_copy("${WORK_DIR}/second checkout/ProcessorSmbiosDxe" "${WORK_DIR}/elsewhere/out/of-tree-build" second
           "-DPROCESSOR_SMBIOS_DEBUG_PORT=OFF;-DPROCESSOR_SMBIOS_L3=OFF")

file(SHA256 ${first} first_hash)
file(SHA256 ${second} second_hash)
file(SIZE ${first} first_size)
message(STATUS "${first}: ${first_size} bytes, sha256 ${first_hash}")
message(STATUS "${second}: sha256 ${second_hash}")
# Fails with the message unless the image at A and the one at B, and each
# file beside them with the same name and another of SUFFIXES, are the same.
function(require_same a b message)
  foreach(suffix IN LISTS ARGN)
    string(REGEX REPLACE "\\.efi$" "${suffix}" x ${a})
    string(REGEX REPLACE "\\.efi$" "${suffix}" y ${b})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${x} ${y} RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "${message}:\n  ${x}\n  ${y}")
    endif()
  endforeach()
endfunction()

require_same(${first} ${second}
  "two clean builds at different paths, the second with the debug log and the L3 image explicitly off, differ"
  .efi .ffs .depex)
# The L3 images beside them, too.
string(REGEX REPLACE "/ProcessorSmbiosDxe\\.efi$" "/l3/ProcessorSmbiosDxe.efi" first_l3 ${first})
string(REGEX REPLACE "/ProcessorSmbiosDxe\\.efi$" "/l3/ProcessorSmbiosDxe.efi" second_l3 ${second})
require_same(${first_l3} ${second_l3} "the L3 images of two clean builds at different paths differ" .efi .ffs)

# REFERENCE_IS_L3: the build under test was configured with
# PROCESSOR_SMBIOS_L3 on, so its image is the L3 image a clean build writes
# beside the default one.
if(DEFINED REFERENCE_IMAGE)
  file(SHA256 ${REFERENCE_IMAGE} reference_hash)
  message(STATUS "${REFERENCE_IMAGE}: sha256 ${reference_hash}")
  set(clean ${first})
  if(REFERENCE_IS_L3)
    set(clean ${first_l3})
  endif()
  require_same(${clean} ${REFERENCE_IMAGE} "the build under test is not what a clean build of these sources gives \
(a stale build? rebuild ProcessorSmbiosDxe and ProcessorSmbiosDxeFfs)" .efi .ffs)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
