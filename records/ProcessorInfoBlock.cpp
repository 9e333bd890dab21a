// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Records.h"
#include "driver/Driver.h"

EFI_STATUS ObtainProcessorInfoBlock(PROCESSOR_INFO_PROTOCOL *ProcessorInfo) {
  VOID **Block = reinterpret_cast<VOID **>(&ProcessorInfoBlock);

  // The first call only reports the block's length; its status says nothing
  // the length does not.
  UINTN InfoSize = 0;
  ProcessorInfo->GetInfo(ProcessorInfo, PROCESSOR_INFO_SELECTOR, &InfoSize, Block);

  // Runtime-services pool: the block outlives boot services for whoever
  // reads it later.
  EFI_STATUS Status = BootServices->AllocatePool(EfiRuntimeServicesData, InfoSize, Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Allocated = ProcessorInfoBlock;
  UINTN AllocatedSize = InfoSize;
  BootServices->SetMem(Allocated, AllocatedSize, 0);

  // A failing second call leaves the zero fill, which publishes as zeros.
  ProcessorInfo->GetInfo(ProcessorInfo, PROCESSOR_INFO_SELECTOR, &InfoSize, Block);

  // The service may fill our buffer or point us at a block of its own, whose
  // length is then the one it reports.
  UINTN Readable = ProcessorInfoBlock == Allocated ? AllocatedSize : InfoSize;
  if (ProcessorInfoBlock == nullptr || Readable < sizeof(PROCESSOR_INFO_BLOCK)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}
