# SPDX-License-Identifier: BSD-2-Clause-Patent
# Wraps a built EFI image in a firmware file (FFS) for a firmware volume, with
# firmware_file.py beside this file, a front over tools/lib/pi_firmware.py, the
# project's one writer of firmware files.

# The one Python of the build; the host tests and benchmarks run with it too.
find_program(HOST_PYTHON NAMES python3 REQUIRED)
set(FIRMWARE_FILE ${CMAKE_CURRENT_LIST_DIR}/firmware_file.py)
set(PI_FIRMWARE ${PROJECT_SOURCE_DIR}/tools/lib/pi_firmware.py)

# debug_ui_name(VARIABLE NAME PORT): the UI name of a debug image's firmware
# file, "NAME (debug 0x3F8)", so that no listing of a flash image can take it
# for the release. PORT as the build was given it, decimal or hex.
function(debug_ui_name VARIABLE NAME PORT)
  math(EXPR port "${PORT}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING ${port} 2 -1 digits)
  string(TOUPPER ${digits} digits)
  set(${VARIABLE} "${NAME} (debug 0x${digits})" PARENT_SCOPE)
endfunction()

# l3_ui_name(VARIABLE NAME): the UI name of the L3 image's firmware file,
# "NAME (L3)", so that no listing of a flash image can take it for the
# default image.
function(l3_ui_name VARIABLE NAME)
  set(${VARIABLE} "${NAME} (L3)" PARENT_SCOPE)
endfunction()

# add_ffs(TARGET IMAGE_TARGET GUID guid UI name OUTPUT file [IMAGE file] [DEPEX file]
#         DEPENDS header:SYMBOL ... [EXCLUDE_FROM_ALL])
# A DRIVER file of IMAGE_TARGET's image (IMAGE, or build/IMAGE_TARGET.efi): a
# DXE_DEPEX section that PUSHes each GUID the headers define under SYMBOL and
# ANDs them, the PE32 image and the UI name. DEPEX also writes the expression
# alone to that file. EXCLUDE_FROM_ALL: built only when asked for by name.
function(add_ffs TARGET IMAGE_TARGET)
  cmake_parse_arguments(FFS "EXCLUDE_FROM_ALL" "GUID;UI;OUTPUT;IMAGE;DEPEX" "DEPENDS" ${ARGN})
  set(image ${PROJECT_BINARY_DIR}/${IMAGE_TARGET}.efi)
  if(FFS_IMAGE)
    set(image ${FFS_IMAGE})
  endif()
  set(arguments)
  set(headers)
  foreach(item IN LISTS FFS_DEPENDS)
    list(APPEND arguments --depends ${item})
    string(REGEX REPLACE ":[A-Za-z0-9_]+$" "" header ${item})
    list(APPEND headers ${header})
  endforeach()
  set(outputs ${FFS_OUTPUT})
  if(FFS_DEPEX)
    list(APPEND arguments --depex-out ${FFS_DEPEX})
    list(APPEND outputs ${FFS_DEPEX})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${HOST_PYTHON} -B ${FIRMWARE_FILE} --guid ${FFS_GUID} --pe32 ${image} --ui ${FFS_UI}
            ${arguments} --out ${FFS_OUTPUT}
    DEPENDS ${image} ${IMAGE_TARGET} ${FIRMWARE_FILE} ${PI_FIRMWARE} ${headers}
    COMMENT "FFS ${FFS_OUTPUT}"
    VERBATIM)
  if(FFS_EXCLUDE_FROM_ALL)
    add_custom_target(${TARGET} DEPENDS ${outputs})
  else()
    add_custom_target(${TARGET} ALL DEPENDS ${outputs})
  endif()
endfunction()
