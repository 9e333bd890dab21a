/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Library/UefiBootServicesTableLib.h>: gImageHandle, gST
  and gBS, which the entry shim (UefiDriverEntryPoint.c) sets before the
  module's entry point runs, as EDK II's library constructor does.
**/

#ifndef PLATFORM_GNU_EFI_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define PLATFORM_GNU_EFI_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE   *gST;
extern EFI_BOOT_SERVICES  *gBS;

#endif
