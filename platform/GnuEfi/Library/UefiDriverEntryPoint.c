/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's entry point of a platform module, as EDK II's
  UefiDriverEntryPoint and AutoGen make it: sets UefiBootServicesTableLib's
  globals, then calls the INF's ENTRY_POINT, which the build passes as
  MODULE_ENTRY_POINT.
**/

#include <Library/UefiBootServicesTableLib.h>

EFI_STATUS
EFIAPI
MODULE_ENTRY_POINT (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  The image's entry point.

  @param[in] ImageHandle  The module's image handle.
  @param[in] SystemTable  The system table.

  @return What the module's entry point returns.
**/
EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gImageHandle = ImageHandle;
  gST          = SystemTable;
  gBS          = SystemTable->BootServices;
  return MODULE_ENTRY_POINT (ImageHandle, SystemTable);
}
