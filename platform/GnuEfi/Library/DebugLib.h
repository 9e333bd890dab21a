/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Library/DebugLib.h>: the platform modules log through
  EDK II's DEBUG macro, which in an EDK II tree goes to the platform's
  DebugLib (OVMF: QEMU's debug console) in a DEBUG build and compiles to
  nothing in a RELEASE build. The gnu-efi build is a release build: the
  macro compiles to nothing, and its message is not in the image.
**/

#ifndef PLATFORM_GNU_EFI_LIBRARY_DEBUG_LIB_H_
#define PLATFORM_GNU_EFI_LIBRARY_DEBUG_LIB_H_

#define DEBUG_WARN  0x00000002
#define DEBUG_INFO  0x00000040

#define DEBUG(Expression)  do { } while (0)

#endif
