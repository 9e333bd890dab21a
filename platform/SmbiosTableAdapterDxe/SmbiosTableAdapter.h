/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The SMBIOS table service on top of the firmware's EFI_SMBIOS_PROTOCOL: the
  PI protocol's declarations the adapter needs (gnu-efi has none; in an EDK II
  tree they match MdePkg's Protocol/Smbios.h), and the adapter's own entry
  points, for the DXE driver and for a test platform that links this code.
**/

#ifndef SMBIOS_TABLE_ADAPTER_H_
#define SMBIOS_TABLE_ADAPTER_H_

#include <Uefi.h>
#include <Protocol/PlatformSmbiosTable.h>

#ifdef __cplusplus
extern "C" {
#endif

//
// EFI_SMBIOS_PROTOCOL, as the PI specification (volume 5) defines it.
//
#define EFI_SMBIOS_PROTOCOL_GUID \
  { 0x03583ff6, 0xcb36, 0x4940, { 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7 } }

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8  EFI_SMBIOS_TYPE;

///
/// Passed to Add, asks the firmware to choose a handle; passed to GetNext,
/// starts the walk.
///
#define SMBIOS_HANDLE_PI_RESERVED  0xFFFE

typedef struct {
  UINT8     Type;
  UINT8     Length;
  UINT16    Handle;
} EFI_SMBIOS_TABLE_HEADER;

typedef struct _EFI_SMBIOS_PROTOCOL EFI_SMBIOS_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *EFI_SMBIOS_ADD)(
  IN     const EFI_SMBIOS_PROTOCOL  *This,
  IN     EFI_HANDLE                 ProducerHandle,
  IN OUT EFI_SMBIOS_HANDLE          *SmbiosHandle,
  IN     EFI_SMBIOS_TABLE_HEADER    *Record
  );

typedef
EFI_STATUS
(EFIAPI *EFI_SMBIOS_REMOVE)(
  IN const EFI_SMBIOS_PROTOCOL  *This,
  IN EFI_SMBIOS_HANDLE          SmbiosHandle
  );

typedef
EFI_STATUS
(EFIAPI *EFI_SMBIOS_GET_NEXT)(
  IN     const EFI_SMBIOS_PROTOCOL  *This,
  IN OUT EFI_SMBIOS_HANDLE          *SmbiosHandle,
  IN     EFI_SMBIOS_TYPE            *Type,
  OUT    EFI_SMBIOS_TABLE_HEADER    **Record,
  OUT    EFI_HANDLE                 *ProducerHandle
  );

struct _EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD         Add;
  VOID                   *UpdateString; ///< Not called.
  EFI_SMBIOS_REMOVE      Remove;
  EFI_SMBIOS_GET_NEXT    GetNext;
  UINT8                  MajorVersion;
  UINT8                  MinorVersion;
};

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (EFI_SMBIOS_PROTOCOL, GetNext) == 0x18, "GetNext");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20, "MajorVersion");

//
// The adapter.
//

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
