// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Records.h"
#include "driver/DebugLog.h"
#include "driver/Driver.h"

EFI_STATUS ObtainProcessorInfoBlock(PROCESSOR_INFO_PROTOCOL *ProcessorInfo) {
  VOID **Block = reinterpret_cast<VOID **>(&ProcessorInfoBlock);

  // The first call only reports the block's length; its status says nothing
  // the length does not.
  UINTN InfoSize = 0;
  [[maybe_unused]] EFI_STATUS Queried =
      ProcessorInfo->GetInfo(ProcessorInfo, PROCESSOR_INFO_SELECTOR, &InfoSize, Block);
  DEBUG_LINE("GetInfo size query: ", LogStatus{Queried}, ", size ", LogDecimal{InfoSize});

  // Runtime-services pool: the block outlives boot services for whoever
  // reads it later.
  EFI_STATUS Status = BootServices->AllocatePool(EfiRuntimeServicesData, InfoSize, Block);
  if (EFI_ERROR(Status)) {
    DEBUG_LINE("allocation failure: block buffer of ", LogDecimal{InfoSize}, " bytes: ", LogStatus{Status});
    // The size query may have stored a pointer there.
    ProcessorInfoBlock = nullptr;
    return Status;
  }
  DEBUG_LINE("block buffer of ", LogDecimal{InfoSize}, " bytes");
  VOID *Allocated = ProcessorInfoBlock;
  UINTN AllocatedSize = InfoSize;
  BootServices->SetMem(Allocated, AllocatedSize, 0);

  // A failed hand-over leaves nothing worth publishing: a zero fill would
  // show up in the OS as a processor of type 0.
  Status = ProcessorInfo->GetInfo(ProcessorInfo, PROCESSOR_INFO_SELECTOR, &InfoSize, Block);
  DEBUG_LINE("GetInfo block: ", LogStatus{Status}, ", size ", LogDecimal{InfoSize});
  VOID *Delivered = EFI_ERROR(Status) ? nullptr : ProcessorInfoBlock;

  // A pointer anywhere in our buffer, up to its end, is our buffer, read no
  // further than its end whatever length is reported. Any other is the
  // service's own block, of the length it reports but cut where our buffer
  // begins: our buffer is released before that block is read.
  UINTN Offset = reinterpret_cast<UINTN>(Delivered) - reinterpret_cast<UINTN>(Allocated);
  UINTN UpToOurs = 0 - Offset;  // from a pointer below our buffer to its start
  bool Ours = Offset <= AllocatedSize;
  UINTN Readable = InfoSize;
  if (Ours) {
    Readable = AllocatedSize - Offset;
  } else if (UpToOurs < Readable) {
    Readable = UpToOurs;
  }
  if (Delivered == nullptr || Readable < sizeof(PROCESSOR_INFO_BLOCK)) {
    if (EFI_ERROR(Status)) {
      DEBUG_LINE("second call failed: nothing published");
    } else {
      if (Delivered == nullptr) {
        DEBUG_LINE("null block: nothing published");
      } else {
        DEBUG_LINE("short block of ", LogDecimal{Readable}, " bytes: nothing published");
      }
      Status = EFI_BAD_BUFFER_SIZE;
    }
    Delivered = nullptr;
    Ours = false;
  } else if (!Ours) {
    DEBUG_LINE("service's own block of ", LogDecimal{Readable}, " bytes: records come from it");
  } else if (Offset != 0) {
    DEBUG_LINE("block ", LogDecimal{Offset}, " bytes into the buffer: ", LogDecimal{Readable}, " bytes readable");
  }

  // Our buffer stays only when the records come from it. The service's own
  // block is the service's to release, never ours.
  if (!Ours) {
    BootServices->FreePool(Allocated);
    DEBUG_LINE("block buffer released");
  }
  ProcessorInfoBlock = static_cast<PROCESSOR_INFO_BLOCK *>(Delivered);
#ifdef PROCESSOR_SMBIOS_L3
  ProcessorInfoBlockSize = Readable;
#endif
  return Status;
}
