/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Library/DebugLib.h>: DEBUG () as the modules write it
  in an EDK II tree. A line goes where OVMF's own debug log goes, QEMU's
  debug console (I/O port 0x402), and only where that port reads back 0xE9
  as QEMU's does, as OVMF's debug library checks. Its format is written as
  it is: the modules' messages hold no conversions. Host builds define
  PLATFORM_DEBUG_HOOK and hand each message to PlatformDebugHook instead,
  where the test sets it. Formats are plain C strings, as in EDK II, whose
  CHAR8 is char (gnu-efi's is unsigned).
**/

#ifndef PLATFORM_GNU_EFI_DEBUG_LIB_H_
#define PLATFORM_GNU_EFI_DEBUG_LIB_H_

#define DEBUG_WARN   0x00000002
#define DEBUG_INFO   0x00000040
#define DEBUG_ERROR  0x80000000

#if defined (PLATFORM_DEBUG_HOOK)

VOID (EFIAPI *PlatformDebugHook)(
  IN UINTN        ErrorLevel,
  IN CONST char   *Format
  );

#define DEBUG(Expression)                \
  do {                                   \
    if (PlatformDebugHook != NULL) {     \
      PlatformDebugHook Expression;      \
    }                                    \
  } while (FALSE)

#else

#define PLATFORM_DEBUG_PORT         0x402
#define PLATFORM_DEBUG_PORT_MAGIC   0xE9

/**
  Writes Format to QEMU's debug console, where there is one.

  @param[in]  ErrorLevel  The message's level (all are written).
  @param[in]  Format      The message, without conversions.
**/
static inline
VOID
PlatformDebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST char   *Format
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

#define DEBUG(Expression)  PlatformDebugPrint Expression

#endif

#endif
