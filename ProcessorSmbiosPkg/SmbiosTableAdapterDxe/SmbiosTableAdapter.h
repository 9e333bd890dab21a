/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The SMBIOS table service on top of the firmware's EFI_SMBIOS_PROTOCOL: the
  adapter's entry points, for the DXE driver and for a test platform that
  links this code.
**/

#ifndef SMBIOS_TABLE_ADAPTER_H_
#define SMBIOS_TABLE_ADAPTER_H_

#include <Uefi.h>
#include <Protocol/PlatformSmbiosTable.h>
#include <Protocol/Smbios.h>

#ifdef __cplusplus
extern "C" {
#endif

//
// Where the adapter finds the members it reads, whichever header declares
// the firmware's protocol.
//
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (EFI_SMBIOS_PROTOCOL, GetNext) == 0x18, "GetNext");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20, "MajorVersion");

///
/// The table service. Its operations work once SmbiosTableAdapterInit has
/// succeeded.
///
extern PLATFORM_SMBIOS_TABLE_PROTOCOL  mSmbiosTableAdapter;

/**
  Binds the adapter to the firmware's EFI_SMBIOS_PROTOCOL and to the system
  table, whose configuration table holds the published SMBIOS table, and
  creates its events: one at ReadyToBoot, which removes the reservations
  still unreplaced, and its member of the processor-record group.

  @param[in] SystemTable     The firmware's system table.
  @param[in] ProducerHandle  The handle the records are added under (the image's);
                             the adapter knows its reservations by it.

  @retval EFI_SUCCESS  The adapter is bound and its events are created.
  @return              The error of locating EFI_SMBIOS_PROTOCOL or of creating
                       an event; no event is left open then.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterInit (
  IN EFI_SYSTEM_TABLE  *SystemTable,
  IN EFI_HANDLE        ProducerHandle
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
