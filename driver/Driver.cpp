// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Driver.h"

#include "DebugLog.h"
#include "records/Records.h"

EFI_HANDLE DriverImageHandle;
EFI_SYSTEM_TABLE *DriverSystemTable;
EFI_BOOT_SERVICES *BootServices;
EFI_RUNTIME_SERVICES *RuntimeServices;
PLATFORM_SMBIOS_TABLE_PROTOCOL *SmbiosTable;
PROCESSOR_INFO_BLOCK *ProcessorInfoBlock;
#ifdef PROCESSOR_SMBIOS_L3
UINTN ProcessorInfoBlockSize;
#endif

static_assert(__is_same(decltype(&DriverEntryPoint), EFI_IMAGE_ENTRY_POINT), "the firmware's entry point type");

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DriverImageHandle = ImageHandle;
  DriverSystemTable = SystemTable;
  BootServices = SystemTable->BootServices;
  RuntimeServices = SystemTable->RuntimeServices;
  DEBUG_LINE("start");

  EFI_STATUS Status = BootServices->LocateProtocol(&PlatformSmbiosTableProtocolGuid, nullptr,
                                                   reinterpret_cast<VOID **>(&SmbiosTable));
  DEBUG_LINE("SMBIOS table service: ", LogStatus{Status});
  if (!EFI_ERROR(Status)) {
    // Whatever publishing manages, the driver itself loaded fine; a platform
    // without a processor information service is not an error.
    [[maybe_unused]] EFI_STATUS Published = PublishProcessorRecords();
    DEBUG_LINE("publishing: ", LogStatus{Published});
  }
  DEBUG_LINE("entry point returns ", LogStatus{Status});
  return Status;
}

// The table receives the level-1 cache record, the level-2 cache record (and
// in the L3 image the level-3 one) and then the processor record, so every
// link in the processor record names a record that is already in the table.
EFI_STATUS PublishProcessorRecords() {
  PROCESSOR_INFO_PROTOCOL *ProcessorInfo = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&ProcessorInfoProtocolGuid, nullptr,
                                                   reinterpret_cast<VOID **>(&ProcessorInfo));
  DEBUG_LINE("processor information service: ", LogStatus{Status});
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = ObtainProcessorInfoBlock(ProcessorInfo);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // One block describes one socket; more sockets would need a block each.
  static_assert(PROCESSOR_SOCKET_COUNT == 1, "ProcessorInfoBlock describes the only socket");
  for (UINT8 SocketIndex = 0; SocketIndex < PROCESSOR_SOCKET_COUNT; SocketIndex++) {
    Status = PublishSocketRecords(SocketIndex);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return Status;
}
