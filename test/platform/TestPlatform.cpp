// SPDX-License-Identifier: BSD-2-Clause-Patent
// Installs the SMBIOS table service of the C table adapter, on top of the
// firmware's own SMBIOS protocol, and the processor information service
// serving one block, both under the fault controls. Every call is logged on
// the debug channel for the host-side checks.
#include "TestPlatform.h"

#include "DebugPort.h"
#include "PlatformUefi.h"
#include "Protocol/PlatformSmbiosTable.h"
#include "SmbiosRecords.h"

static constexpr EFI_GUID PlatformSmbiosTableProtocolGuid = PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID;
static constexpr EFI_GUID ProcessorInfoProtocolGuid = PROCESSOR_INFO_PROTOCOL_GUID;

static EFI_BOOT_SERVICES *Bs;
// UefiBootServicesTableLib's globals (the gnu-efi shim's), which the
// adapter's C code reads: set here, as the adapter runs in this image.
extern "C" EFI_SYSTEM_TABLE *gST;
extern "C" EFI_BOOT_SERVICES *gBS;
static EFI_HANDLE PlatformImage;
static EFI_SMBIOS_PROTOCOL *FirmwareSmbios;

// A case's block is the example's with the case's change, in ExampleBlock;
// the File case's is compiled in. ServedBlock points at the bytes served.
static PLATFORM_PROCESSOR_BLOCK ExampleBlock;
static const VOID *ServedBlock;
static UINTN ServedBlockSize;
// Pool memory of the platform's own, handed over in the OwnBlock and
// FirstCallPointer cases.
static VOID *ServiceOwnBlock;

// The fault case in progress, while CaseActive.
static bool CaseActive;
static PLATFORM_FAULT_CASE Case;
static PLATFORM_FAULT_REPORT Report;
static EFI_ALLOCATE_POOL FirmwareAllocatePool;
static EFI_FREE_POOL FirmwareFreePool;

static VOID DebugHandle(UINT16 Handle) {
  DebugText("0x");
  DebugHex(Handle, 4);
}

// The table service is the C adapter's (ProcessorSmbiosPkg/SmbiosTableAdapterDxe); the
// platform logs each call and notes it for a fault case.
static UINT16 EFIAPI ReserveHandle() {
  UINT16 Handle = mSmbiosTableAdapter.ReserveHandle();
  DebugText("platform: ReserveHandle -> ");
  DebugHandle(Handle);
  DebugText("\n");
  if (CaseActive && Case.InterposeProducer && Report.InterposedCount < PLATFORM_MAX_ADDED_RECORDS) {
    // Another producer's OEM structure (type 0x80), added as any SMBIOS
    // driver adds one, with the handle left to the firmware.
    UINT8 Other[] = {0x80, 4, 0, 0, 0, 0};
    EFI_SMBIOS_HANDLE OtherHandle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_STATUS Status = FirmwareSmbios->Add(FirmwareSmbios, nullptr, &OtherHandle,
                                            reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Other));
    DebugText("platform: another producer's Add -> ");
    DebugHandle(OtherHandle);
    DebugText(": ");
    DebugStatus(Status);
    DebugText("\n");
    if (!EFI_ERROR(Status)) {
      Report.Interposed[Report.InterposedCount++] = OtherHandle;
    }
  }
  return Handle;
}

static VOID DebugAdd(const CHAR8 *Operation, const VOID *Record, UINT16 Length, EFI_SMBIOS_HANDLE Handle,
                     EFI_STATUS Status) {
  DebugText("platform: ");
  DebugText(Operation);
  DebugText(" type ");
  DebugDecimal(static_cast<const SMBIOS_STRUCTURE *>(Record)->Type);
  DebugText(" length ");
  DebugDecimal(Length);
  DebugText(" handle ");
  DebugHandle(Handle);
  DebugText(": ");
  DebugStatus(Status);
  DebugText("\n");
}

// What a fault case's report keeps of each record handed over.
static EFI_STATUS NoteAdded(const VOID *Record, UINT16 Length, EFI_SMBIOS_HANDLE Handle, EFI_STATUS Status) {
  if (CaseActive && Report.RecordCount < PLATFORM_MAX_ADDED_RECORDS) {
    PLATFORM_ADDED_RECORD *Added = &Report.Records[Report.RecordCount++];
    Added->Handle = Handle;
    Added->Length = Length;
    Added->Status = Status;
    Bs->CopyMem(Added->Bytes, Record, Length < sizeof(Added->Bytes) ? Length : sizeof(Added->Bytes));
  }
  return Status;
}

// A case may have the table refuse one add, as a table out of room does:
// nothing is added.
static bool RefusedByCase() {
  return CaseActive && Case.RefuseAdd != 0 && Report.RecordCount + 1 == Case.RefuseAdd;
}

static EFI_STATUS EFIAPI AddRecord(VOID *Record, UINT16 Length) {
  UINT16 Handle = SMBIOS_HANDLE_NONE;
  EFI_STATUS Status = RefusedByCase() ? EFI_OUT_OF_RESOURCES : SmbiosTableAdapterAddRecord(Record, Length, &Handle);
  DebugAdd("AddRecord", Record, Length, Handle, Status);
  return NoteAdded(Record, Length, Handle, Status);
}

static EFI_STATUS EFIAPI AddRecordWithHandle(UINT16 Handle, VOID *Record, UINT16 Length) {
  if (Record != nullptr && Length >= sizeof(SMBIOS_STRUCTURE) &&
      static_cast<SMBIOS_STRUCTURE *>(Record)->Handle != Handle) {
    DebugText("platform: AddRecordWithHandle: the record's own Handle differs from ");
    DebugHandle(Handle);
    DebugText("\n");
  }
  EFI_STATUS Status =
      RefusedByCase() ? EFI_OUT_OF_RESOURCES : mSmbiosTableAdapter.AddRecordWithHandle(Handle, Record, Length);
  DebugAdd("AddRecordWithHandle", Record, Length, Handle, Status);
  return NoteAdded(Record, Length, Handle, Status);
}

static PLATFORM_SMBIOS_TABLE_PROTOCOL SmbiosTableService = {
    {nullptr, nullptr, nullptr}, ReserveHandle, AddRecord, AddRecordWithHandle};

// The first call, with *Size too small, learns the length; the second fills
// the caller's buffer. A fault case may have the service misbehave instead.
static EFI_STATUS EFIAPI GetInfo(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, VOID **Block) {
  using enum PLATFORM_INFO_BEHAVIOUR;
  PLATFORM_INFO_BEHAVIOUR Behaviour = CaseActive ? Case.Behaviour : Normal;
  UINTN Served = Behaviour == ShortSize && SHORT_BLOCK_SIZE < ServedBlockSize ? SHORT_BLOCK_SIZE : ServedBlockSize;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Asked = Size != nullptr ? *Size : 0;
  if (CaseActive) {
    Report.GetInfoCalls++;
  }
  if (This == nullptr || Selector != PROCESSOR_INFO_SELECTOR || Size == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Size < Served || Block == nullptr || *Block == nullptr) {
    if (Behaviour == SizeQueryFails) {
      Status = EFI_DEVICE_ERROR;
    } else {
      *Size = Behaviour == SizeZero ? 0 : Served;
      Status = EFI_BUFFER_TOO_SMALL;
    }
    if (Behaviour == FirstCallPointer && Block != nullptr) {
      *Block = ServiceOwnBlock;
    }
  } else if (Behaviour == SecondCallFails) {
    Status = EFI_DEVICE_ERROR;
  } else {
    if (Behaviour == OwnBlock) {
      *Block = ServiceOwnBlock;
    } else if (Behaviour == NullBlock) {
      *Block = nullptr;
    } else if (Behaviour == InteriorBlock) {
      *Block = static_cast<UINT8 *>(*Block) + INTERIOR_BLOCK_OFFSET;
      Bs->CopyMem(*Block, const_cast<VOID *>(ServedBlock), Served - INTERIOR_BLOCK_OFFSET);
    } else {
      Bs->CopyMem(*Block, const_cast<VOID *>(ServedBlock), Served);
    }
    *Size = Served;
  }
  DebugText("platform: GetInfo selector ");
  DebugDecimal(Selector);
  DebugText(" size ");
  DebugDecimal(Asked);
  DebugText(" -> ");
  DebugDecimal(Size != nullptr ? *Size : 0);
  DebugText(": ");
  DebugStatus(Status);
  if (Status == EFI_SUCCESS) {
    DebugText(", buffer 0x");
    DebugHex(reinterpret_cast<UINTN>(*Block), 16);
  }
  DebugText("\n");
  return Status;
}

static PROCESSOR_INFO_PROTOCOL ProcessorInfoService = {nullptr, GetInfo};

static bool FromDriver(const VOID *ReturnAddress) {
  UINTN Address = reinterpret_cast<UINTN>(ReturnAddress);
  UINTN Base = reinterpret_cast<UINTN>(Case.ImageBase);
  return Address >= Base && Address - Base < Case.ImageSize;
}

// The driver's calls are counted, and the chosen one fails; everyone else's
// go straight to the firmware.
static EFI_STATUS EFIAPI CaseAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (!FromDriver(__builtin_return_address(0))) {
    return FirmwareAllocatePool(Type, Size, Buffer);
  }
  UINTN Call = Report.PoolCallCount++;
  EFI_STATUS Status =
      Call + 1 == Case.FailAllocation ? EFI_OUT_OF_RESOURCES : FirmwareAllocatePool(Type, Size, Buffer);
  if (Call < PLATFORM_MAX_POOL_CALLS) {
    Report.PoolCalls[Call] = {Type, Size, Status, EFI_ERROR(Status) ? nullptr : *Buffer, false};
  }
  return Status;
}

// A buffer the driver did not get from the pool in this case, the service's
// block among them, is never passed on to the firmware.
static EFI_STATUS EFIAPI CaseFreePool(VOID *Buffer) {
  if (!FromDriver(__builtin_return_address(0))) {
    return FirmwareFreePool(Buffer);
  }
  if (Buffer != nullptr && Buffer == ServiceOwnBlock) {
    Report.ServiceBlockFrees++;
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Report.PoolCallCount && Index < PLATFORM_MAX_POOL_CALLS; Index++) {
    PLATFORM_POOL_CALL *Call = &Report.PoolCalls[Index];
    if (!EFI_ERROR(Call->Status) && !Call->Freed && Call->Buffer == Buffer) {
      Call->Freed = true;
      return FirmwareFreePool(Buffer);
    }
  }
  Report.StrayFrees++;
  return EFI_INVALID_PARAMETER;
}

static VOID HookPool(EFI_ALLOCATE_POOL Allocate, EFI_FREE_POOL Free) {
  Bs->AllocatePool = Allocate;
  Bs->FreePool = Free;
  UpdateTableCrc32(Bs, &Bs->Hdr);
}

// For ExhaustHandles: the firmware's structures, then a phantom under every
// handle from 0x0001 to 0xFEFE, so that no handle is free. A walk is in the
// phantoms once the firmware's own list has ended.
static EFI_SMBIOS_GET_NEXT FirmwareGetNext;
static bool WalkInPhantoms;
static EFI_SMBIOS_TABLE_HEADER Phantom = {126, sizeof(EFI_SMBIOS_TABLE_HEADER), 0};
constexpr EFI_SMBIOS_HANDLE LAST_PHANTOM = 0xFEFE;

static EFI_STATUS EFIAPI ExhaustedGetNext(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle,
                                          EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                                          EFI_HANDLE *Producer) {
  if (*Handle == SMBIOS_HANDLE_PI_RESERVED) {
    WalkInPhantoms = false;
  }
  if (!WalkInPhantoms) {
    EFI_STATUS Status = FirmwareGetNext(This, Handle, Type, Record, Producer);
    if (!EFI_ERROR(Status)) {
      return Status;
    }
    WalkInPhantoms = true;
    *Handle = 0;
  }
  if (*Handle >= LAST_PHANTOM || (Type != nullptr && *Type != Phantom.Type)) {
    return EFI_NOT_FOUND;
  }
  ++*Handle;
  Phantom.Handle = *Handle;
  *Record = &Phantom;
  if (Producer != nullptr) {
    *Producer = nullptr;
  }
  return EFI_SUCCESS;
}

static VOID HookGetNext(EFI_SMBIOS_GET_NEXT GetNext) {
  FirmwareSmbios->GetNext = GetNext;
}

static EFI_STATUS EFIAPI BeginCase(const PLATFORM_FAULT_CASE *Next) {
  if (CaseActive || Next == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Case = *Next;
  Bs->SetMem(&Report, sizeof(Report), 0);
  if (Case.ExhaustHandles) {
    FirmwareGetNext = FirmwareSmbios->GetNext;
    HookGetNext(ExhaustedGetNext);
    Report.ExhaustedHandles = LAST_PHANTOM;
  }
  FirmwareAllocatePool = Bs->AllocatePool;
  FirmwareFreePool = Bs->FreePool;
  HookPool(CaseAllocatePool, CaseFreePool);
  CaseActive = true;
  return EFI_SUCCESS;
}

// What the driver keeps once it has returned lies in its image: a pointer
// into memory it released is one it could later read.
static VOID ScanDriverImage() {
  const UINT8 *Image = static_cast<const UINT8 *>(Case.ImageBase);
  for (UINTN At = 0; At + sizeof(UINTN) <= Case.ImageSize; At += sizeof(UINTN)) {
    UINTN Word = *reinterpret_cast<const UINTN *>(Image + At);
    if (Word == reinterpret_cast<UINTN>(ServiceOwnBlock)) {
      Report.PointersToServiceBlock++;
    }
    for (UINTN Index = 0; Index < Report.PoolCallCount && Index < PLATFORM_MAX_POOL_CALLS; Index++) {
      const PLATFORM_POOL_CALL *Call = &Report.PoolCalls[Index];
      if (Call->Freed && Word - reinterpret_cast<UINTN>(Call->Buffer) <= Call->Size) {
        Report.PointersToReleased++;
      }
    }
  }
}

static EFI_STATUS EFIAPI EndCase(PLATFORM_FAULT_REPORT *Out) {
  if (!CaseActive) {
    return EFI_INVALID_PARAMETER;
  }
  ScanDriverImage();
  HookPool(FirmwareAllocatePool, FirmwareFreePool);
  if (Case.ExhaustHandles) {
    HookGetNext(FirmwareGetNext);
  }
  CaseActive = false;
  // A reservation the driver never used must not hold a handle in the next case.
  Report.UnusedReservations = SmbiosTableAdapterReleaseReservations();
  Bs->CopyMem(Out, &Report, sizeof(Report));
  return EFI_SUCCESS;
}

static PLATFORM_FAULT_CONTROL_PROTOCOL FaultControl = {BeginCase, EndCase};

static VOID PrepareServedBlock() {
  ServedBlock = &ExampleBlock;
  ServedBlockSize = CaseBlock(
      PlatformBlockCase, &ExampleBlock,
      [](VOID *To, const VOID *From, UINTN Size) { Bs->CopyMem(To, const_cast<VOID *>(From), Size); },
      [](VOID *To, UINTN Size, UINT8 Value) { Bs->SetMem(To, Size, Value); });
  if (PlatformBlockCase == PLATFORM_BLOCK_CASE::File) {
    ServedBlock = PlatformFileBlock.Bytes;
    ServedBlockSize = PlatformFileBlock.Size;
  }
}

extern "C" EFI_STATUS EFIAPI PlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  PlatformImage = ImageHandle;
  DebugConsole = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(SystemTable->ConOut);

  EFI_STATUS Status =
      Bs->LocateProtocol(&EfiSmbiosProtocolGuid, nullptr, reinterpret_cast<VOID **>(&FirmwareSmbios));
  if (!EFI_ERROR(Status)) {
    gST = SystemTable;
    gBS = Bs;
    Status = SmbiosTableAdapterInit(ImageHandle);
  }
  if (EFI_ERROR(Status)) {
    DebugText("platform: the firmware's SMBIOS protocol: ");
    DebugStatus(Status);
    DebugText("\n");
    return Status;
  }
  PrepareServedBlock();
  // The table's version as the firmware's Add goes by it: before 2.7 it
  // refuses a string of 64 characters or more.
  if (PlatformBlockCase == PLATFORM_BLOCK_CASE::Smbios26) {
    FirmwareSmbios->MajorVersion = 2;
    FirmwareSmbios->MinorVersion = 6;
  }
  Status = Bs->AllocatePool(EfiBootServicesData, ServedBlockSize, &ServiceOwnBlock);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Bs->CopyMem(ServiceOwnBlock, const_cast<VOID *>(ServedBlock), ServedBlockSize);

  EFI_HANDLE Handle = ImageHandle;
  Status = InstallProtocolInterface(Bs, &Handle, &PlatformSmbiosTableProtocolGuid, &SmbiosTableService);
  if (!EFI_ERROR(Status)) {
    Status = InstallProtocolInterface(Bs, &Handle, &ProcessorInfoProtocolGuid, &ProcessorInfoService);
  }
  if (!EFI_ERROR(Status)) {
    Status = InstallProtocolInterface(Bs, &Handle, &PLATFORM_FAULT_CONTROL_PROTOCOL_GUID, &FaultControl);
  }
  DebugText("platform: SMBIOS ");
  DebugDecimal(FirmwareSmbios->MajorVersion);
  DebugText(".");
  DebugDecimal(FirmwareSmbios->MinorVersion);
  // A block file has no name of its own.
  if (PlatformBlockCase == PLATFORM_BLOCK_CASE::File) {
    DebugText(", serving a block file of ");
  } else {
    DebugText(", serving the ");
    DebugText(PlatformBlockCaseName);
    DebugText(" block of ");
  }
  DebugDecimal(ServedBlockSize);
  DebugText(" bytes; services installed: ");
  DebugStatus(Status);
  DebugText("\n");
  return Status;
}
