# Builds freestanding C++ sources into a PE32+ UEFI image with clang++ and
# lld-link, whatever compiler the host build uses.

find_program(EFI_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LINK NAMES lld-link-14 lld-link REQUIRED)

set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -Os
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -mno-red-zone -mgeneral-regs-only -fno-stack-protector -fshort-wchar
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -Wall -Wextra -Werror)

# add_efi_image(TARGET OUTPUT file SUBSYSTEM name [ENTRY symbol] SOURCES ... INCLUDES ...)
# SUBSYSTEM is lld-link's name: efi_boot_service_driver, efi_application, ...
function(add_efi_image TARGET)
  cmake_parse_arguments(EFI "" "OUTPUT;SUBSYSTEM;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  if(NOT EFI_ENTRY)
    set(EFI_ENTRY DriverEntryPoint)
  endif()
  set(objects)
  set(includes)
  foreach(dir IN LISTS EFI_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  foreach(source IN LISTS EFI_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" objname ${rel})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.dir/${objname}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.dir
      COMMAND ${EFI_CXX} ${EFI_CXX_FLAGS} ${includes} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(
    OUTPUT ${EFI_OUTPUT}
    COMMAND ${EFI_LINK} /nologo /machine:x64 /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY}
            /nodefaultlib /dynamicbase /nxcompat /opt:ref /debug:none /Brepro
            /out:${EFI_OUTPUT} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${TARGET} ALL DEPENDS ${EFI_OUTPUT})
endfunction()
