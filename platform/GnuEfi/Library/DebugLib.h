/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Library/DebugLib.h>: DEBUG () as the modules write it
  in an EDK II tree. A line goes where OVMF's own debug log goes, QEMU's
  debug console (I/O port 0x402), and only where that port reads back 0xE9
  as QEMU's does, as OVMF's debug library checks. Its format is written as
  it is, its arguments compiled but not converted: the modules' messages
  hold no conversions. With MDEPKG_NDEBUG, as EDK II's RELEASE builds and
  the project's build have it, the message is compiled and dropped. Host
  builds define PLATFORM_DEBUG_HOOK and hand each
  message to PlatformDebugHook instead, where the test sets it. Formats are
  plain C strings, as in EDK II, whose CHAR8 is char (gnu-efi's is unsigned).
**/

#ifndef PLATFORM_GNU_EFI_DEBUG_LIB_H_
#define PLATFORM_GNU_EFI_DEBUG_LIB_H_

#include <Uefi.h>

#define DEBUG_INIT      0x00000001
#define DEBUG_WARN      0x00000002
#define DEBUG_LOAD      0x00000004
#define DEBUG_FS        0x00000008
#define DEBUG_POOL      0x00000010
#define DEBUG_PAGE      0x00000020
#define DEBUG_INFO      0x00000040
#define DEBUG_DISPATCH  0x00000080
#define DEBUG_VERBOSE   0x00400000
#define DEBUG_ERROR     0x80000000

#if defined (PLATFORM_DEBUG_HOOK)

VOID (EFIAPI *PlatformDebugHook)(
  IN UINTN        ErrorLevel,
  IN CONST char   *Format
  );

/**
  Hands the message to the host test's hook, where it set one.

  @param[in]  ErrorLevel  The message's level.
  @param[in]  Format      The message.
  @param[in]  ...         Its arguments, not converted.
**/
static inline
VOID
PlatformDebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST char   *Format,
  ...
  )
{
  if (PlatformDebugHook != NULL) {
    PlatformDebugHook (ErrorLevel, Format);
  }
}

#else

#define PLATFORM_DEBUG_PORT        0x402
#define PLATFORM_DEBUG_PORT_MAGIC  0xE9

/**
  Writes Format to QEMU's debug console, where there is one.

  @param[in]  ErrorLevel  The message's level (all are written).
  @param[in]  Format      The message.
  @param[in]  ...         Its arguments, not converted.
**/
static inline
VOID
PlatformDebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST char   *Format,
  ...
  )
{
  UINT8  Value;

  (VOID)ErrorLevel;
  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" (PLATFORM_DEBUG_PORT));
  if (Value != PLATFORM_DEBUG_PORT_MAGIC) {
    return;
  }

  for ( ; *Format != '\0'; Format++) {
    __asm__ __volatile__ ("outb %b0, %w1" : : "a" (*Format), "Nd" (PLATFORM_DEBUG_PORT));
  }
}

#endif

#if defined (MDEPKG_NDEBUG) && !defined (PLATFORM_DEBUG_HOOK)
#define DEBUG(Expression)                \
  do {                                   \
    if (FALSE) {                         \
      PlatformDebugPrint Expression;     \
    }                                    \
  } while (FALSE)
#else
#define DEBUG(Expression)  PlatformDebugPrint Expression
#endif

#endif
