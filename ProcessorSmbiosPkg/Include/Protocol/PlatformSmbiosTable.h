/** @file
  The SMBIOS table service of the platform.

  ProcessorSmbiosDxe hands its finished records to it. Unlike most protocols,
  its operations take no interface pointer. Call them at TPL_CALLBACK or
  below: a service on the firmware's EFI_SMBIOS_PROTOCOL calls that below
  TPL_NOTIFY, as PI has it. Include <Uefi.h> (EDK II's, or gnu-efi's
  <efi.h>) first: only the UEFI specification's type names are used here.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef PLATFORM_SMBIOS_TABLE_PROTOCOL_H_
#define PLATFORM_SMBIOS_TABLE_PROTOCOL_H_

#define PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID \
  { 0x5e90a50d, 0x6955, 0x4a49, { 0x90, 0x32, 0xda, 0x38, 0x12, 0xf8, 0xe8, 0xe5 } }

extern EFI_GUID  gPlatformSmbiosTableProtocolGuid;

///
/// The event group a table service signals each time it has added a
/// processor record (type 4), from within the add: a notification at
/// TPL_CALLBACK runs before the add returns to a caller below that TPL. A
/// service whose processor record the new one replaces (the CPUID service
/// for virtual machines) removes its predecessor then, and not before.
///
#define PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID \
  { 0xbc49968d, 0x9cf7, 0x4b11, { 0xad, 0x38, 0x86, 0x81, 0xe0, 0xb5, 0x20, 0x8b } }

extern EFI_GUID  gPlatformSmbiosProcessorRecordAddedGuid;

//
// Assertions on the layout, in a form that C11 and C++ compilers both take:
// EDK II's STATIC_ASSERT after its <Uefi.h>, whose Base.h suits it to each
// compiler EDK II supports (MSVC's C among them), else the language's own.
//
#ifndef PROCESSOR_SMBIOS_STATIC_ASSERT
  #if defined (STATIC_ASSERT)
#define PROCESSOR_SMBIOS_STATIC_ASSERT(Expression, Message)  STATIC_ASSERT (Expression, Message)
  #elif defined (__cplusplus)
#define PROCESSOR_SMBIOS_STATIC_ASSERT(Expression, Message)  static_assert (Expression, Message)
  #else
#define PROCESSOR_SMBIOS_STATIC_ASSERT(Expression, Message)  _Static_assert (Expression, Message)
  #endif
  #if defined (__GNUC__) || defined (__clang__)
#define PROCESSOR_SMBIOS_OFFSET_OF(Type, Field)  __builtin_offsetof (Type, Field)
  #else
#define PROCESSOR_SMBIOS_OFFSET_OF(Type, Field)  ((UINTN) &(((Type *) 0)->Field))
  #endif
#endif

///
/// What ReserveHandle returns when it has no handle left. The same value in
/// an SMBIOS link field means "no record".
///
#define PLATFORM_SMBIOS_NO_HANDLE  0xFFFF

/**
  Hands out a handle that no structure of the table uses (the end-of-table
  structure included) and that is not handed out already.

  @return The handle, or PLATFORM_SMBIOS_NO_HANDLE when none is left.
**/
typedef
UINT16
(EFIAPI *PLATFORM_SMBIOS_RESERVE_HANDLE)(
  VOID
  );

/**
  Adds a complete record (formatted area, strings, final NUL) under a handle
  of the service's choosing. The service is done with Record on return.

  @param[in] Record  The record; its Handle field holds 0.
  @param[in] Length  The whole record's length in bytes.
**/
typedef
EFI_STATUS
(EFIAPI *PLATFORM_SMBIOS_ADD_RECORD)(
  IN VOID    *Record,
  IN UINT16  Length
  );

/**
  Adds a complete record under exactly Handle, so that links to it written
  elsewhere stay valid. The service is done with Record on return.

  @param[in] Handle  A handle from ReserveHandle; the record's Handle field holds it too.
  @param[in] Record  The record.
  @param[in] Length  The whole record's length in bytes.
**/
typedef
EFI_STATUS
(EFIAPI *PLATFORM_SMBIOS_ADD_RECORD_WITH_HANDLE)(
  IN UINT16  Handle,
  IN VOID    *Record,
  IN UINT16  Length
  );

typedef struct {
  VOID                                     *Reserved[3]; ///< Never read by the driver.
  PLATFORM_SMBIOS_RESERVE_HANDLE           ReserveHandle;
  PLATFORM_SMBIOS_ADD_RECORD               AddRecord;
  PLATFORM_SMBIOS_ADD_RECORD_WITH_HANDLE   AddRecordWithHandle;
} PLATFORM_SMBIOS_TABLE_PROTOCOL;

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PLATFORM_SMBIOS_TABLE_PROTOCOL, ReserveHandle) == 3 * 8, "ReserveHandle is entry 3");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PLATFORM_SMBIOS_TABLE_PROTOCOL, AddRecord) == 4 * 8, "AddRecord is entry 4");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PLATFORM_SMBIOS_TABLE_PROTOCOL, AddRecordWithHandle) == 5 * 8, "AddRecordWithHandle is entry 5");

#endif
