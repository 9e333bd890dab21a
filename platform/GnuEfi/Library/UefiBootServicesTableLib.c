/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's UefiBootServicesTableLib: the three globals, set by the
  entry shim. A host test that calls a module's functions sets them itself.
**/

#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE         gImageHandle;
EFI_SYSTEM_TABLE   *gST;
EFI_BOOT_SERVICES  *gBS;
