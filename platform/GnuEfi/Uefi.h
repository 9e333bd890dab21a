/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Uefi.h>: the platform modules include <Uefi.h> as they
  do in an EDK II tree, and here get gnu-efi's declarations of the same UEFI
  types and tables.
**/

#ifndef PLATFORM_GNU_EFI_UEFI_H_
#define PLATFORM_GNU_EFI_UEFI_H_

#include <efi.h>

//
// EDK II's Base.h gives STATIC; gnu-efi's headers do not.
//
#ifndef STATIC
#define STATIC  static
#endif

#endif
