// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver-wide state and the publishing routine.
#pragma once

#include "Uefi.h"

#include "Protocol/PlatformSmbiosTable.h"
#include "Protocol/ProcessorInfo.h"

// The services' GUIDs as objects, made from the package headers' initializers.
inline constexpr EFI_GUID PlatformSmbiosTableProtocolGuid = PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID;
inline constexpr EFI_GUID ProcessorInfoProtocolGuid = PROCESSOR_INFO_PROTOCOL_GUID;

// Single-socket platforms only.
constexpr UINT8 PROCESSOR_SOCKET_COUNT = 1;

// All zero until the entry point (or PublishProcessorRecords) sets them.
extern EFI_HANDLE DriverImageHandle;
extern EFI_SYSTEM_TABLE *DriverSystemTable;
extern EFI_BOOT_SERVICES *BootServices;
extern EFI_RUNTIME_SERVICES *RuntimeServices;
extern PLATFORM_SMBIOS_TABLE_PROTOCOL *SmbiosTable;
// The block the records come from: the driver's runtime-services buffer (or
// the place in it the service pointed to), never released, or a block the
// service keeps; null when the driver publishes nothing.
extern PROCESSOR_INFO_BLOCK *ProcessorInfoBlock;
#ifdef PROCESSOR_SMBIOS_L3
// The bytes readable at ProcessorInfoBlock, which tell whether the block
// holds the level-3 entry.
extern UINTN ProcessorInfoBlockSize;
#endif

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS PublishProcessorRecords();
