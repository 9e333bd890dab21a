/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The project's <Protocol/Smbios.h>: EFI_SMBIOS_PROTOCOL, as the PI
  specification (volume 5) defines it. A platform module includes
  <Protocol/Smbios.h> as it does in an EDK II tree, where MdePkg's header is
  found instead of this one; gnu-efi declares none. It also serves the test
  code that links the table adapter, after the driver's own <Uefi.h>, so it
  uses only the UEFI specification's type names.
**/

#ifndef PLATFORM_GNU_EFI_PROTOCOL_SMBIOS_H_
#define PLATFORM_GNU_EFI_PROTOCOL_SMBIOS_H_

#define EFI_SMBIOS_PROTOCOL_GUID \
  { 0x03583ff6, 0xcb36, 0x4940, { 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7 } }

extern EFI_GUID  gEfiSmbiosProtocolGuid;

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8  EFI_SMBIOS_TYPE;

//
// The structure types the platform modules look for.
//
#define EFI_SMBIOS_TYPE_PROCESSOR_INFORMATION  4
#define EFI_SMBIOS_TYPE_END_OF_TABLE           127

///
/// Passed to Add, asks the firmware to choose a handle; passed to GetNext,
/// starts the walk.
///
#define SMBIOS_HANDLE_PI_RESERVED  0xFFFE

typedef struct {
  EFI_SMBIOS_TYPE      Type;
  UINT8                Length;
  EFI_SMBIOS_HANDLE    Handle;
} EFI_SMBIOS_TABLE_HEADER;

typedef struct _EFI_SMBIOS_PROTOCOL EFI_SMBIOS_PROTOCOL;

/**
  Adds a structure (formatted area, strings, final NUL) to the table; the
  firmware copies it. ProducerHandle may be null. *SmbiosHandle is the handle
  to add under, or SMBIOS_HANDLE_PI_RESERVED for one of the firmware's choice,
  and on return the handle used.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_SMBIOS_ADD)(
  IN     const EFI_SMBIOS_PROTOCOL  *This,
  IN     EFI_HANDLE                 ProducerHandle,
  IN OUT EFI_SMBIOS_HANDLE          *SmbiosHandle,
  IN     EFI_SMBIOS_TABLE_HEADER    *Record
  );

/**
  Replaces string number *StringNumber of the structure under *SmbiosHandle.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_SMBIOS_UPDATE_STRING)(
  IN const EFI_SMBIOS_PROTOCOL  *This,
  IN EFI_SMBIOS_HANDLE          *SmbiosHandle,
  IN UINTN                      *StringNumber,
  IN CHAR8                      *String
  );

/**
  Removes the structure under SmbiosHandle from the table.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_SMBIOS_REMOVE)(
  IN const EFI_SMBIOS_PROTOCOL  *This,
  IN EFI_SMBIOS_HANDLE          SmbiosHandle
  );

/**
  Steps from the structure under *SmbiosHandle (SMBIOS_HANDLE_PI_RESERVED:
  from the start) to the next one, of type *Type where Type is not null.
  ProducerHandle may be null.
**/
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
  EFI_SMBIOS_ADD              Add;
  EFI_SMBIOS_UPDATE_STRING    UpdateString;
  EFI_SMBIOS_REMOVE           Remove;
  EFI_SMBIOS_GET_NEXT         GetNext;
  UINT8                       MajorVersion;  ///< The table's SMBIOS version.
  UINT8                       MinorVersion;
};

#endif
