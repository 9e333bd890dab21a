/** @file
  SmbiosTableAdapterDxe's entry point.

  It installs the SMBIOS table service that ProcessorSmbiosDxe hands its
  records to, on top of the firmware's EFI_SMBIOS_PROTOCOL.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/UefiBootServicesTableLib.h>
#include "SmbiosTableAdapter.h"

/**
  Binds the adapter and installs the table service on a new handle.

  @param[in] ImageHandle  The image's handle, the records' producer.
  @param[in] SystemTable  Not used: gBS and gST are the tables.

  @retval EFI_SUCCESS  The table service is installed.
  @return              The error of locating EFI_SMBIOS_PROTOCOL, of creating
                       the adapter's events or of the installation; no event
                       is left open then.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  Handle;

  (VOID)SystemTable;
  Status = SmbiosTableAdapterInit (ImageHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Handle = NULL;
  Status = gBS->InstallProtocolInterface (
                  &Handle,
                  &gPlatformSmbiosTableProtocolGuid,
                  EFI_NATIVE_INTERFACE,
                  &mSmbiosTableAdapter
                  );
  if (EFI_ERROR (Status)) {
    //
    // The image is unloaded on an error.
    //
    SmbiosTableAdapterClose ();
  }

  return Status;
}
