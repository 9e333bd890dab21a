/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Uefi.h>: the platform modules include <Uefi.h> as they
  do in an EDK II tree, and here get gnu-efi's declarations of the same UEFI
  types and tables, with the names of EDK II's Base.h that gnu-efi's headers
  lack (STATIC, STATIC_ASSERT, OFFSET_OF).
**/

#ifndef PLATFORM_GNU_EFI_UEFI_H_
#define PLATFORM_GNU_EFI_UEFI_H_

#include <efi.h>

#ifndef STATIC
#define STATIC  static
#endif

#ifndef STATIC_ASSERT
#define STATIC_ASSERT  _Static_assert
#endif

#ifndef OFFSET_OF
#define OFFSET_OF(TYPE, Field)  ((UINTN) __builtin_offsetof (TYPE, Field))
#endif

#endif
