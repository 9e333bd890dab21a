// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver-wide state and the publishing routine.
#pragma once

#include "PlatformSmbiosTable.h"
#include "ProcessorInfo.h"
#include "Uefi.h"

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

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS PublishProcessorRecords();
