# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds freestanding C++ and C sources into a PE32+ UEFI image with clang++,
# clang and lld-link, whatever compiler the host build uses.

find_program(EFI_CXX NAMES clang++ REQUIRED)
find_program(EFI_CC NAMES clang REQUIRED)
# lld-link reads the compiler's LTO bitcode: the one of the same LLVM release,
# beside the compiler, where there is one.
get_filename_component(efi_bin ${EFI_CXX} REALPATH)
get_filename_component(efi_bin ${efi_bin} DIRECTORY)
find_program(EFI_LINK NAMES lld-link PATHS ${efi_bin} NO_DEFAULT_PATH)
find_program(EFI_LINK NAMES lld-link REQUIRED)

# How the image's code is generated: the optimisation and the -f flags. The
# host build of the driver's sources with the image's flags
# (driver_core_image_flags) takes exactly these, so the fault schedule also
# runs on code optimised as the shipped image is.
#  -flto: the sources are compiled to bitcode and optimised as one unit at
#         link time, which inlines the single-use stages into the entry point
#         and is what fits the driver's code and constants in three 512-byte
#         file blocks. The .obj files are therefore LLVM bitcode, for
#         lld-link, not COFF.
#  -fno-strict-aliasing: the driver stores through the VOID ** casts the
#         firmware interfaces require, as firmware toolchains assume.
set(EFI_CODE_FLAGS
    -Os -flto -fno-strict-aliasing
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector -fshort-wchar
    -fno-asynchronous-unwind-tables -fno-unwind-tables)
set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 ${EFI_CODE_FLAGS} -nostdlibinc
    -mno-red-zone -mgeneral-regs-only
    -Wall -Wextra -Werror)

# The platform's C modules (platform/) are EDK II sources: they include
# <Uefi.h> and the package's <Protocol/...> headers and call only what the
# system table reaches. Here they build against gnu-efi's headers, through
# platform/GnuEfi/Uefi.h, as strict C11. The code flags are the driver's
# (clang takes the C++-only ones in C without complaint), optimised with
# -Oz as EDK II's clang toolchains (CLANGPDB, CLANGDWARF) build a module
# with clang and lld-link; GCC5 builds them with -Os.
find_path(GNU_EFI_INCLUDE_DIR efi.h PATHS /usr/include/efi NO_DEFAULT_PATH)
if(NOT GNU_EFI_INCLUDE_DIR)
  message(FATAL_ERROR "gnu-efi's headers (/usr/include/efi) are missing: apt-get install gnu-efi, or run tools/deps.sh's require_packages")
endif()
set(EFI_C_INCLUDES
    ${PROJECT_SOURCE_DIR}/platform/GnuEfi ${PROJECT_SOURCE_DIR}/ProcessorSmbiosPkg/Include)
# gnu-efi's headers as system headers: their own warnings (newer clangs find
# unprototyped declarations in them) are not the modules'.
set(GNU_EFI_INCLUDES ${GNU_EFI_INCLUDE_DIR} ${GNU_EFI_INCLUDE_DIR}/x86_64)
set(GNU_EFI_ISYSTEM -isystem ${GNU_EFI_INCLUDE_DIR} -isystem ${GNU_EFI_INCLUDE_DIR}/x86_64)
# MDEPKG_NDEBUG as in EDK II's RELEASE builds: DEBUG () compiles to nothing.
set(EFI_C_FLAGS
    --target=x86_64-unknown-windows -std=c11 ${EFI_CODE_FLAGS} -Oz -nostdlibinc -DMDEPKG_NDEBUG
    -mno-red-zone -mgeneral-regs-only
    -Wall -Wextra -Werror -pedantic)
# The gnu-efi shim's sources that every C module links: the entry point
# (ENTRY _ModuleEntryPoint, DEFINES MODULE_ENTRY_POINT=the INF's), the boot
# services table's globals, and the GUIDs by their EDK II names.
set(SHIM_SOURCES ${PROJECT_SOURCE_DIR}/platform/GnuEfi/Library/UefiDriverEntryPoint.c
                 ${PROJECT_SOURCE_DIR}/platform/GnuEfi/Library/UefiBootServicesTableLib.c
                 ${PROJECT_SOURCE_DIR}/platform/GnuEfi/Library/Guids.c)
# EFI_SMBIOS_PROTOCOL's GUID as add_ffs's DEPENDS takes it, for the modules
# that start after the firmware's SMBIOS driver: from the gnu-efi build's
# <Protocol/Smbios.h>, which declares the protocol here.
set(EFI_SMBIOS_PROTOCOL_DEPEX ${PROJECT_SOURCE_DIR}/platform/GnuEfi/Protocol/Smbios.h:EFI_SMBIOS_PROTOCOL_GUID)

# Link rules for an image the firmware's loader accepts with memory protection
# on, and that is byte-for-byte the same wherever it is built:
#  /merge:.rdata=.text  constants live in the read+execute code section, saving
#                       a section and its file block; nothing writable is
#                       executable, and .data stays read+write only.
#  /timestamp:0         a fixed header timestamp. /Brepro would do it with a
#                       hash, but lld-link then adds a debug directory.
#  /debug:none          no debug directory, no PDB path.
#  /dynamicbase, no /fixed: relocatable; lld-link writes .reloc for any
#                       absolute address the code holds.
#  /version             the project's MAJOR.MINOR as the header's image
#                       version, so an image on a board says which release
#                       it is.
#  File alignment stays at the PE default of 512: smaller values load in OVMF
#  but leave the format's stated range and gain nothing against a 2 KiB budget,
#  as the headers take 512 bytes either way.
set(EFI_LINK_FLAGS
    /nologo /machine:x64 /nodefaultlib /dynamicbase /nxcompat
    /opt:ref /opt:icf /debug:none /timestamp:0 /merge:.rdata=.text
    /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

# add_efi_image(TARGET OUTPUT file SUBSYSTEM name [ENTRY symbol] SOURCES ... INCLUDES ...
#               [DEFINES NAME=VALUE ...] [EXCLUDE_FROM_ALL])
# SUBSYSTEM is lld-link's name: efi_boot_service_driver, efi_application, ...
# A .c source is a platform C module's: it is compiled as C with
# EFI_C_INCLUDES instead of INCLUDES, and may link into a C++ image.
# EXCLUDE_FROM_ALL: built only when asked for by name.
function(add_efi_image TARGET)
  cmake_parse_arguments(EFI "EXCLUDE_FROM_ALL" "OUTPUT;SUBSYSTEM;ENTRY" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  if(NOT EFI_ENTRY)
    set(EFI_ENTRY DriverEntryPoint)
  endif()
  set(objects)
  set(includes)
  foreach(dir IN LISTS EFI_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  set(defines)
  foreach(define IN LISTS EFI_DEFINES)
    list(APPEND defines -D${define})
  endforeach()
  set(c_includes)
  foreach(dir IN LISTS EFI_C_INCLUDES)
    list(APPEND c_includes -I${dir})
  endforeach()
  list(APPEND c_includes ${GNU_EFI_ISYSTEM})
  foreach(source IN LISTS EFI_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" objname ${rel})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.dir/${objname}.obj)
    if(source MATCHES "\\.c$")
      set(compile ${EFI_CC} ${EFI_C_FLAGS} ${c_includes})
    else()
      set(compile ${EFI_CXX} ${EFI_CXX_FLAGS} ${includes})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.dir
      COMMAND ${compile} ${defines} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  get_filename_component(output_dir ${EFI_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${EFI_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${EFI_LINK} ${EFI_LINK_FLAGS} /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY}
            /out:${EFI_OUTPUT} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${EFI_OUTPUT}"
    VERBATIM)
  if(EFI_EXCLUDE_FROM_ALL)
    add_custom_target(${TARGET} DEPENDS ${EFI_OUTPUT})
  else()
    add_custom_target(${TARGET} ALL DEPENDS ${EFI_OUTPUT})
  endif()
endfunction()
