// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's SMBIOS table service: takes finished records and hands out
// record handles. Unlike most protocols, its operations take no interface
// pointer.
#pragma once

#include "Uefi.h"

inline constexpr EFI_GUID PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID = {
    0x5E90A50D, 0x6955, 0x4A49, {0x90, 0x32, 0xDA, 0x38, 0x12, 0xF8, 0xE8, 0xE5}};

// A handle that no record in the table uses yet.
typedef UINT16(EFIAPI *PLATFORM_SMBIOS_RESERVE_HANDLE)();
// Adds a complete record (formatted area, strings, final NUL) under a handle
// of the service's choosing. The service is done with Record on return.
typedef EFI_STATUS(EFIAPI *PLATFORM_SMBIOS_ADD_RECORD)(VOID *Record, UINT16 Length);
// Adds a complete record under exactly Handle, so links to it stay valid.
typedef EFI_STATUS(EFIAPI *PLATFORM_SMBIOS_ADD_RECORD_WITH_HANDLE)(UINT16 Handle, VOID *Record,
                                                                   UINT16 Length);

struct PLATFORM_SMBIOS_TABLE_PROTOCOL {
  VOID *Reserved[3];
  PLATFORM_SMBIOS_RESERVE_HANDLE ReserveHandle;
  PLATFORM_SMBIOS_ADD_RECORD AddRecord;
  PLATFORM_SMBIOS_ADD_RECORD_WITH_HANDLE AddRecordWithHandle;
};

static_assert(__builtin_offsetof(PLATFORM_SMBIOS_TABLE_PROTOCOL, ReserveHandle) == 3 * 8);
static_assert(__builtin_offsetof(PLATFORM_SMBIOS_TABLE_PROTOCOL, AddRecord) == 4 * 8);
static_assert(__builtin_offsetof(PLATFORM_SMBIOS_TABLE_PROTOCOL, AddRecordWithHandle) == 5 * 8);
