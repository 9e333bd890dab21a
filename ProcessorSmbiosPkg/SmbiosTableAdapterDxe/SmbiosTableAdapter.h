/** @file
  The SMBIOS table service on top of the firmware's EFI_SMBIOS_PROTOCOL.

  The adapter's entry points, for the DXE driver and for a test platform that
  links this code. Both set UefiBootServicesTableLib's gBS and gST first.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef SMBIOS_TABLE_ADAPTER_H_
#define SMBIOS_TABLE_ADAPTER_H_

#include <Uefi.h>
#include <Protocol/PlatformSmbiosTable.h>
#include <Protocol/Smbios.h>

#ifdef __cplusplus
extern "C" {
#endif

///
/// The table service. Its operations work once SmbiosTableAdapterInit has
/// succeeded.
///
extern PLATFORM_SMBIOS_TABLE_PROTOCOL  mSmbiosTableAdapter;

/**
  Binds the adapter to the firmware's EFI_SMBIOS_PROTOCOL and creates its
  events: one at ReadyToBoot, which removes the reservations still
  unreplaced, and its member of the processor-record group. gST's
  configuration table holds the published SMBIOS table.

  @param[in] ProducerHandle  The handle the records are added under (the image's);
                             the adapter knows its reservations by it.

  @retval EFI_SUCCESS  The adapter is bound and its events are created.
  @return              The error of locating EFI_SMBIOS_PROTOCOL or of creating
                       an event; no event is left open then.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterInit (
  IN EFI_HANDLE  ProducerHandle
  );

/**
  Closes the events a successful SmbiosTableAdapterInit created, for an
  entry point that fails after it: the image is unloaded then, and no
  notification may be left to run in its freed memory.
**/
VOID
EFIAPI
SmbiosTableAdapterClose (
  VOID
  );

/**
  AddRecord, telling where the record went.

  @param[in]  Record  The record.
  @param[in]  Length  The whole record's length in bytes.
  @param[out] Handle  The handle chosen for it; PLATFORM_SMBIOS_NO_HANDLE when it was not added.

  @retval EFI_SUCCESS           The record is added under *Handle.
  @retval EFI_OUT_OF_RESOURCES  No handle is free.
  @return                       The error of adding it.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterAddRecord (
  IN  VOID    *Record,
  IN  UINT16  Length,
  OUT UINT16  *Handle
  );

/**
  Removes from the table every reservation of this adapter that no add has
  replaced yet (its Inactive placeholders), at TPL_CALLBACK. ReadyToBoot
  does so too.

  @return How many there were.
**/
UINTN
EFIAPI
SmbiosTableAdapterReleaseReservations (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
