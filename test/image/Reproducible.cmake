# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DREFERENCE_IMAGE=...] -P Reproducible.cmake
#
# Copies what the driver image is built from to two different paths, builds
# only the image and its firmware file in each, from clean, into build folders
# at different paths, and requires the same bytes; then the same bytes as
# REFERENCE_IMAGE, the image the rest of the tests checked. The second copy is
# configured with the debug log explicitly off, so the option off is shown to
# give the release image byte for byte. Only the folders the image needs are
# copied, so the copies configure without the test suites.

foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is required")
  endif()
endforeach()

set(parts CMakeLists.txt cmake include driver records packaging tools)

file(REMOVE_RECURSE ${WORK_DIR})

function(build_copy src bin result options)
  file(MAKE_DIRECTORY ${src})
  foreach(part IN LISTS parts)
    file(COPY ${SOURCE_DIR}/${part} DESTINATION ${src})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} ${options} -S ${src} -B ${bin}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure of ${src} failed:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${bin} --target ProcessorSmbiosDxe ProcessorSmbiosDxeFfs
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build in ${bin} failed:\n${out}")
  endif()
  set(${result} ${bin}/ProcessorSmbiosDxe.efi PARENT_SCOPE)
endfunction()

build_copy("${WORK_DIR}/a/src" "${WORK_DIR}/a/build" first "")
build_copy("${WORK_DIR}/second checkout/ProcessorSmbiosDxe" "${WORK_DIR}/elsewhere/out/of-tree-build" second
           "-DPROCESSOR_SMBIOS_DEBUG_PORT=OFF")

file(SHA256 ${first} first_hash)
file(SHA256 ${second} second_hash)
file(SIZE ${first} first_size)
message(STATUS "${first}: ${first_size} bytes, sha256 ${first_hash}")
message(STATUS "${second}: sha256 ${second_hash}")
foreach(suffix .efi .ffs .depex)
  string(REGEX REPLACE "\\.efi$" "${suffix}" a ${first})
  string(REGEX REPLACE "\\.efi$" "${suffix}" b ${second})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "two clean builds at different paths, the second with the debug log explicitly "
                        "off, differ:\n  ${a}\n  ${b}")
  endif()
endforeach()

if(DEFINED REFERENCE_IMAGE)
  file(SHA256 ${REFERENCE_IMAGE} reference_hash)
  message(STATUS "${REFERENCE_IMAGE}: sha256 ${reference_hash}")
  foreach(suffix .efi .ffs)
    string(REGEX REPLACE "\\.efi$" "${suffix}" a ${first})
    string(REGEX REPLACE "\\.efi$" "${suffix}" reference ${REFERENCE_IMAGE})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${reference} RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "${reference} is not what a clean build of these sources "
                          "gives (a stale build? rebuild ProcessorSmbiosDxe and ProcessorSmbiosDxeFfs)")
    endif()
  endforeach()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
