// SPDX-License-Identifier: BSD-2-Clause-Patent
// ProcessorInfoDump.efi FILE: a UEFI shell application that captures the
// block the platform's processor information service hands over, asking for
// it as the driver does (the size query, then the block), and writes it to
// FILE on the volume the application was started from, for tools/preview to
// replay on a host.
#include "StatusNames.h"
#include "UefiApplication.h"

#include "Protocol/ProcessorInfo.h"

static constexpr EFI_GUID ProcessorInfoProtocolGuid = PROCESSOR_INFO_PROTOCOL_GUID;

static EFI_SYSTEM_TABLE *St;
static EFI_BOOT_SERVICES *Bs;

static VOID PrintNumber(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, UINT64 Value, UINT32 Base) {
  CHAR8 Digits[24];
  UINTN At = sizeof(Digits) - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = "0123456789ABCDEF"[Value % Base];
    Value /= Base;
  } while (Value != 0);
  if (Base == 16) {
    Digits[--At] = 'x';
    Digits[--At] = '0';
  }
  OutputText(Out, &Digits[At]);
}

// Statuses in hex as UEFI defines them, since the shell's %lasterror% shows
// the same code without the error bit, and by name where the table has one.
static VOID PrintStatus(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, EFI_STATUS Status) {
  OutputText(Out, "status ");
  PrintNumber(Out, Status, 16);
  if (const CHAR8 *Name = StatusName(Status)) {
    OutputText(Out, " (");
    OutputText(Out, Name);
    OutputText(Out, ")");
  }
}

static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdOut() {
  return static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(St->ConOut);
}

static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr() {
  return static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(St->StdErr != nullptr ? St->StdErr : St->ConOut);
}

static EFI_STATUS Fail(const CHAR8 *What, EFI_STATUS Status, EFI_STATUS ExitStatus) {
  OutputText(StdErr(), "ProcessorInfoDump: ");
  OutputText(StdErr(), What);
  OutputText(StdErr(), ": ");
  PrintStatus(StdErr(), Status);
  OutputText(StdErr(), "\n");
  return ExitStatus;
}

static constexpr CHAR8 Usage[] =
    "usage: ProcessorInfoDump.efi FILE\n"
    "Asks the processor information service for its block as the processor SMBIOS\n"
    "driver does and writes it to FILE, a path from the root of the volume this\n"
    "application was started from. Replay it on a host with tools/preview FILE.\n";

// FILE on the volume the application was loaded from, truncated: an older,
// longer capture must not leave its tail behind.
static EFI_STATUS WriteCapture(EFI_HANDLE ImageHandle, const CHAR16 *Name, const VOID *Bytes, UINTN Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = HandleProtocol(Bs, ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self));
  if (!EFI_ERROR(Status)) {
    Status = HandleProtocol(Bs, Self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                            reinterpret_cast<VOID **>(&Volume));
  }
  if (!EFI_ERROR(Status)) {
    Status = Volume->OpenVolume(Volume, &Root);
  }
  if (EFI_ERROR(Status)) {
    return Fail("cannot open the volume the application was started from", Status, Status);
  }

  EFI_FILE_PROTOCOL *File = nullptr;
  if (!EFI_ERROR(Root->Open(Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    // Delete closes the handle, whatever it returns.
    File->Delete(File);
  }
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Fail("cannot open FILE for writing", Status, Status);
  }
  UINTN Written = Size;
  Status = File->Write(File, &Written, Bytes);
  if (!EFI_ERROR(Status) && Written != Size) {
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    Status = File->Flush(File);
  }
  EFI_STATUS Closed = File->Close(File);
  if (!EFI_ERROR(Status)) {
    Status = Closed;
  }
  if (EFI_ERROR(Status)) {
    return Fail("cannot write FILE", Status, Status);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI DumpEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  St = SystemTable;
  Bs = SystemTable->BootServices;

  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = nullptr;
  if (EFI_ERROR(HandleProtocol(Bs, ImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID,
                               reinterpret_cast<VOID **>(&Shell))) ||
      Shell->Argc != 2) {
    OutputText(StdErr(), Usage);
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Name = Shell->Argv[1];

  PROCESSOR_INFO_PROTOCOL *ProcessorInfo = nullptr;
  EFI_STATUS Status = Bs->LocateProtocol(&ProcessorInfoProtocolGuid, nullptr,
                                         reinterpret_cast<VOID **>(&ProcessorInfo));
  if (EFI_ERROR(Status)) {
    return Fail("no processor information service", Status, Status);
  }

  // The driver's exchange: a size query with a null block, then a zero-filled
  // buffer of the reported size.
  VOID *Block = nullptr;
  UINTN InfoSize = 0;
  EFI_STATUS SizeStatus = ProcessorInfo->GetInfo(ProcessorInfo, PROCESSOR_INFO_SELECTOR, &InfoSize, &Block);
  if (EFI_ERROR(SizeStatus) && SizeStatus != EFI_BUFFER_TOO_SMALL) {
    return Fail("the size query failed", SizeStatus, SizeStatus);
  }
  if (InfoSize == 0) {
    return Fail("the size query reported 0 bytes", SizeStatus, EFI_BAD_BUFFER_SIZE);
  }
  const UINTN Reported = InfoSize;

  Status = Bs->AllocatePool(EfiBootServicesData, Reported, &Block);
  if (EFI_ERROR(Status)) {
    return Fail("no memory for the block", Status, Status);
  }
  VOID *Buffer = Block;
  Bs->SetMem(Buffer, Reported, 0);
  EFI_STATUS BlockStatus = ProcessorInfo->GetInfo(ProcessorInfo, PROCESSOR_INFO_SELECTOR, &InfoSize, &Block);

  // The driver reads a pointer into its buffer to the buffer's end, whatever
  // the second call reports, and a block of the service's own to the length
  // the service reports but never into the buffer: capture what the driver
  // would read.
  const UINTN Offset = reinterpret_cast<UINTN>(Block) - reinterpret_cast<UINTN>(Buffer);
  const bool OwnBlock = Offset > Reported;
  UINTN Captured = OwnBlock ? InfoSize : Reported - Offset;
  if (OwnBlock && 0 - Offset < Captured) {
    Captured = 0 - Offset;
  }

  OutputText(StdOut(), "ProcessorInfoDump: size query ");
  PrintNumber(StdOut(), Reported, 10);
  OutputText(StdOut(), " bytes, ");
  PrintStatus(StdOut(), SizeStatus);
  OutputText(StdOut(), "; block call ");
  PrintStatus(StdOut(), BlockStatus);
  if (!EFI_ERROR(BlockStatus)) {
    OutputText(StdOut(), OwnBlock ? (Block == nullptr ? ", no block handed over" : ", pointed at a block of its own")
                         : Offset != 0 ? ", pointed into our buffer"
                                       : ", filled our buffer");
    OutputText(StdOut(), "; ");
    PrintNumber(StdOut(), Block == nullptr ? 0 : Captured, 10);
    OutputText(StdOut(), " bytes");
  }
  OutputText(StdOut(), "\n");

  if (EFI_ERROR(BlockStatus)) {
    Status = Fail("the block call failed", BlockStatus, BlockStatus);
  } else if (Block == nullptr) {
    Status = Fail("the block call left the block pointer null", BlockStatus, EFI_NOT_FOUND);
  } else {
    Status = WriteCapture(ImageHandle, Name, Block, Captured);
  }
  // Only our own buffer is ours to release.
  Bs->FreePool(Buffer);
  return Status;
}
