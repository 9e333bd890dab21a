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
  table, whose configuration table holds the published SMBIOS table.

  @param[in] SystemTable     The firmware's system table.
  @param[in] ProducerHandle  The handle the records are added under (the image's).

  @return The status of locating EFI_SMBIOS_PROTOCOL.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterInit (
  IN EFI_SYSTEM_TABLE  *SystemTable,
  IN EFI_HANDLE        ProducerHandle
  );

/**
  AddRecord, telling where the record went.

  @param[in]  Record  The record.
  @param[in]  Length  The whole record's length in bytes.
  @param[out] Handle  The handle chosen for it; PLATFORM_SMBIOS_NO_HANDLE when none was left.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterAddRecord (
  IN  VOID    *Record,
  IN  UINT16  Length,
  OUT UINT16  *Handle
  );

/**
  Gives back every handle ReserveHandle handed out that no add has used yet.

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
