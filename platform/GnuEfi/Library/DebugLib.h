/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Library/DebugLib.h>: DEBUG () as EDK II's DebugLib has
  it where debug output is off (MDEPKG_NDEBUG): the arguments are still
  compiled, so a variable used only in a message is still used, and nothing
  is emitted. The gnu-efi build has no debug log of the modules'; EDK II's
  DEBUG builds print through the platform's DebugLib instance.
**/

#ifndef PLATFORM_GNU_EFI_LIBRARY_DEBUG_LIB_H_
#define PLATFORM_GNU_EFI_LIBRARY_DEBUG_LIB_H_

#include <Uefi.h>

#define DEBUG_INIT     0x00000001
#define DEBUG_WARN     0x00000002
#define DEBUG_LOAD     0x00000004
#define DEBUG_FS       0x00000008
#define DEBUG_POOL     0x00000010
#define DEBUG_PAGE     0x00000020
#define DEBUG_INFO     0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VERBOSE  0x00400000
#define DEBUG_ERROR    0x80000000

/**
  Prints nothing: the gnu-efi build's stand-in for DebugLib's DebugPrint.

  @param[in] ErrorLevel  The message's level, DEBUG_INFO and so on.
  @param[in] Format      The message's format, as EDK II's PrintLib takes it:
                         a string literal, so plain char (gnu-efi's CHAR8 is
                         unsigned, EDK II's is char).
  @param[in] ...         Its arguments.
**/
static inline VOID
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST char   *Format,
  ...
  )
{
  (VOID)ErrorLevel;
  (VOID)Format;
}

#define DEBUG(Expression) \
  do { \
    if (0) { \
      DebugPrint Expression; \
    } \
  } while (0)

#endif
