// SPDX-License-Identifier: BSD-2-Clause-Patent
// Booted as \EFI\BOOT\BOOTX64.EFI from the test disk: loads the C platform's
// table adapter and CPUID service (platform/) from the disk and drives them
// as their callers do, on OVMF's own EFI_SMBIOS_PROTOCOL, in a table that
// holds QEMU's processor record. Each step reports on the debug channel
// ("adapter: STEP: ...") its status and whether QEMU's record is still in
// the table; the records a step adds are removed after it, QEMU's aside:
//   - the VM policy: the hand-over, a cache record, another record, a
//     processor record the adapter refuses and one the firmware refuses, the
//     shipped driver with an allocation failing after the hand-over, and
//     last the driver without faults;
//   - a reservation: its placeholder, another producer adding with a handle
//     of the firmware's choice meanwhile, and the add that replaces it; and
//     a reservation never added under, at ReadyToBoot;
//   - strings with the table at SMBIOS 2.6: what the firmware's Add takes,
//     and what the adapter makes of a longer one.
// Then it dumps the table and shuts down.
#include "BootSteps.h"
#include "DebugPort.h"
#include "Protocol/PlatformSmbiosTable.h"
#include "Protocol/ProcessorInfo.h"

static constexpr EFI_GUID TableGuid = PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID;
static constexpr EFI_GUID InfoGuid = PROCESSOR_INFO_PROTOCOL_GUID;
// UEFI's EFI_EVENT_GROUP_READY_TO_BOOT, which the boot manager signals.
static constexpr EFI_GUID ReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr UINTN TPL_CALLBACK = 8;

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(VOID *Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, UINTN NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                                const VOID *Context, const EFI_GUID *Group, VOID **Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(VOID *Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(VOID *Event);

typedef UINTN(EFIAPI *EFI_RAISE_TPL)(UINTN NewTpl);

// Every RaiseTPL call while the steps run, and those that would lower the
// TPL (a lock of the firmware's below TPL_NOTIFY, taken from the adapter's
// TPL_NOTIFY): the adapter may call EFI_SMBIOS_PROTOCOL at its TPL only if
// there are none.
static EFI_RAISE_TPL FirmwareRaiseTpl;
static UINTN RaiseCalls, RaisesBelowCurrent, AdapterRaisesToNotify;
static UINTN AdapterBase, AdapterSize;
constexpr UINTN TPL_NOTIFY = 16;

static UINTN EFIAPI WatchedRaiseTpl(UINTN NewTpl) {
  UINTN From = reinterpret_cast<UINTN>(__builtin_return_address(0));
  UINTN Old = FirmwareRaiseTpl(NewTpl);
  RaiseCalls++;
  RaisesBelowCurrent += NewTpl < Old;
  AdapterRaisesToNotify += NewTpl == TPL_NOTIFY && Old < TPL_NOTIFY && From - AdapterBase < AdapterSize;
  return Old;
}

static VOID WatchRaiseTpl(bool On) {
  if (On) {
    FirmwareRaiseTpl = reinterpret_cast<EFI_RAISE_TPL>(Bs->RaiseTPL);
  }
  Bs->RaiseTPL = On ? reinterpret_cast<VOID *>(WatchedRaiseTpl) : reinterpret_cast<VOID *>(FirmwareRaiseTpl);
  UpdateTableCrc32(Bs, &Bs->Hdr);
}

static EFI_SMBIOS_PROTOCOL *Smbios;
static PLATFORM_SMBIOS_TABLE_PROTOCOL *Table;
static PROCESSOR_INFO_PROTOCOL *Info;
static EFI_SMBIOS_HANDLE Hypervisor;

// The handles in the table, to remove what a step added.
constexpr UINTN MAX_HANDLES = 256;
struct Snapshot {
  UINTN Count;
  EFI_SMBIOS_HANDLE Handles[MAX_HANDLES];
};

static VOID Take(Snapshot *Shot) {
  Shot->Count = 0;
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  while (Shot->Count < MAX_HANDLES && !EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &Record, nullptr))) {
    Shot->Handles[Shot->Count++] = Handle;
  }
}

static VOID RemoveAddedSince(const Snapshot *Before) {
  Snapshot Now;
  Take(&Now);
  for (UINTN Index = 0; Index < Now.Count; Index++) {
    bool Old = false;
    for (UINTN Was = 0; Was < Before->Count; Was++) {
      Old = Old || Before->Handles[Was] == Now.Handles[Index];
    }
    if (!Old) {
      Smbios->Remove(Smbios, Now.Handles[Index]);
    }
  }
}

// The structure under Handle as the firmware lists it, or null.
static EFI_SMBIOS_TABLE_HEADER *Find(EFI_SMBIOS_HANDLE Wanted, UINT8 Type = 0) {
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &Record, nullptr))) {
    if (Handle == Wanted || (Wanted == SMBIOS_HANDLE_PI_RESERVED && Record->Type == Type)) {
      return Record;
    }
  }
  return nullptr;
}

static UINTN ProcessorRecords() {
  UINTN Count = 0;
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE Type = 4;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, &Type, &Record, nullptr))) {
    Count++;
  }
  return Count;
}

static VOID Handle(EFI_SMBIOS_HANDLE Value) {
  DebugText("0x");
  DebugHex(Value, 4);
}

// "adapter: STEP: STATUS; hypervisor record present|gone; processor records N"
static VOID Report(const CHAR8 *Step, EFI_STATUS Status) {
  DebugText("adapter: ");
  DebugText(Step);
  DebugText(": ");
  DebugStatus(Status);
  DebugText("; hypervisor record ");
  DebugText(Find(Hypervisor) != nullptr ? "present" : "gone");
  DebugText("; processor records ");
  DebugDecimal(ProcessorRecords());
  DebugText("\n");
}

// Record bytes: a formatted area of Length bytes (header first, zeros after)
// and one string of Characters 's' characters, or none.
constexpr UINTN RECORD_ROOM = 128;
static UINT16 MakeRecord(UINT8 *Bytes, UINT8 Type, UINT8 Length, UINTN Characters, UINT16 HandleField = 0) {
  Bs->SetMem(Bytes, RECORD_ROOM, 0);
  Bytes[0] = Type;
  Bytes[1] = Length;
  Bytes[2] = static_cast<UINT8>(HandleField);
  Bytes[3] = static_cast<UINT8>(HandleField >> 8);
  UINTN At = Length;
  if (Characters > 0) {
    Bytes[4] = 1;
    Bs->SetMem(Bytes + At, Characters, 's');
    At += Characters + 1;
  } else {
    At++;
  }
  return static_cast<UINT16>(At + 1);
}

static EFI_SMBIOS_ADD FirmwareAdd;
static EFI_STATUS EFIAPI RefusingAdd(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *,
                                     EFI_SMBIOS_TABLE_HEADER *) {
  return EFI_OUT_OF_RESOURCES;
}

static VOID PolicyByHand() {
  UINT8 Bytes[RECORD_ROOM];
  Snapshot Before;
  Take(&Before);

  UINTN Size = 0;
  VOID *Block = nullptr;
  EFI_STATUS Status = Info->GetInfo(Info, PROCESSOR_INFO_SELECTOR, &Size, &Block);
  Report("size query", Status);
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Block))) {
    return;
  }
  Status = Info->GetInfo(Info, PROCESSOR_INFO_SELECTOR, &Size, &Block);
  Report("hand-over", Status);
  Bs->FreePool(Block);

  UINT16 Reserved = Table->ReserveHandle();
  Status = Table->AddRecordWithHandle(Reserved, Bytes, MakeRecord(Bytes, 7, 19, 8, Reserved));
  Report("cache record", Status);
  Status = Table->AddRecord(Bytes, MakeRecord(Bytes, 0x81, 8, 5));
  Report("other record", Status);
  UINT16 Length = MakeRecord(Bytes, 4, 48, 2);
  Status = Table->AddRecord(Bytes, static_cast<UINT16>(Length - 1));
  Report("malformed processor record", Status);
  FirmwareAdd = Smbios->Add;
  Smbios->Add = RefusingAdd;
  Status = Table->AddRecord(Bytes, Length);
  Smbios->Add = FirmwareAdd;
  Report("processor record the firmware refuses", Status);
  RemoveAddedSince(&Before);
}

static VOID EFIAPI Nothing(VOID *, VOID *) {}

static VOID Reservations() {
  UINT8 Bytes[RECORD_ROOM];
  Snapshot Before;
  Take(&Before);

  UINT16 Reserved = Table->ReserveHandle();
  // Read now: the firmware frees its copy when the add replaces it.
  EFI_SMBIOS_TABLE_HEADER *Placeholder = Find(Reserved);
  UINT8 PlaceholderType = Placeholder != nullptr ? Placeholder->Type : 0;
  UINT8 PlaceholderLength = Placeholder != nullptr ? Placeholder->Length : 0;
  UINT8 Other[] = {0x80, 4, 0, 0, 0, 0};
  EFI_SMBIOS_HANDLE OtherHandle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_STATUS OtherStatus =
      Smbios->Add(Smbios, nullptr, &OtherHandle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Other));
  EFI_STATUS Status = Table->AddRecordWithHandle(Reserved, Bytes, MakeRecord(Bytes, 7, 19, 8, Reserved));
  EFI_SMBIOS_TABLE_HEADER *Added = Find(Reserved);
  DebugText("adapter: reservation ");
  Handle(Reserved);
  DebugText(": placeholder type ");
  DebugDecimal(PlaceholderType);
  DebugText(" length ");
  DebugDecimal(PlaceholderLength);
  DebugText("; another producer's Add ");
  Handle(OtherHandle);
  DebugText(" ");
  DebugStatus(OtherStatus);
  DebugText("; AddRecordWithHandle ");
  DebugStatus(Status);
  DebugText("; type ");
  DebugDecimal(Added != nullptr ? Added->Type : 0);
  DebugText(" there\n");
  RemoveAddedSince(&Before);

  // Reserved and never added under: gone once the boot manager signals
  // ReadyToBoot, as it does before it starts a boot option.
  Reserved = Table->ReserveHandle();
  Placeholder = Find(Reserved);
  UINT8 TypeBefore = Placeholder != nullptr ? Placeholder->Type : 0;
  VOID *Event = nullptr;
  Status = reinterpret_cast<EFI_CREATE_EVENT_EX>(Bs->CreateEventEx)(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &ReadyToBootGuid, &Event);
  if (!EFI_ERROR(Status)) {
    Status = reinterpret_cast<EFI_SIGNAL_EVENT>(Bs->SignalEvent)(Event);
    reinterpret_cast<EFI_CLOSE_EVENT>(Bs->CloseEvent)(Event);
  }
  DebugText("adapter: ready to boot: ");
  DebugStatus(Status);
  DebugText("; reservation ");
  Handle(Reserved);
  DebugText(" type ");
  DebugDecimal(TypeBefore);
  DebugText(" before, ");
  DebugText(Find(Reserved) != nullptr ? "there" : "gone");
  DebugText(" after\n");
  RemoveAddedSince(&Before);
}

static UINTN StoredString(const EFI_SMBIOS_TABLE_HEADER *Record) {
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Record) + Record->Length;
  UINTN Characters = 0;
  while (Text[Characters] != 0) {
    Characters++;
  }
  return Characters;
}

static VOID StringsAtTwoSix() {
  UINT8 Bytes[RECORD_ROOM];
  Snapshot Before;
  Take(&Before);
  UINT8 Major = Smbios->MajorVersion;
  UINT8 Minor = Smbios->MinorVersion;
  Smbios->MajorVersion = 2;
  Smbios->MinorVersion = 6;
  DebugText("adapter: strings at SMBIOS 2.6:");
  static constexpr UINTN Lengths[] = {63, 64};
  for (UINTN Characters : Lengths) {
    EFI_SMBIOS_HANDLE Added = SMBIOS_HANDLE_PI_RESERVED;
    MakeRecord(Bytes, 0x82, 5, Characters);
    EFI_STATUS Status =
        Smbios->Add(Smbios, nullptr, &Added, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Bytes));
    DebugText(" the firmware's Add of ");
    DebugDecimal(Characters);
    DebugText(" characters ");
    DebugStatus(Status);
    DebugText(";");
    RemoveAddedSince(&Before);
  }
  EFI_STATUS Status = Table->AddRecord(Bytes, MakeRecord(Bytes, 0x82, 5, 76));
  EFI_SMBIOS_TABLE_HEADER *Stored = Find(SMBIOS_HANDLE_PI_RESERVED, 0x82);
  DebugText(" the adapter's AddRecord of 76 characters ");
  DebugStatus(Status);
  DebugText(", stored ");
  DebugDecimal(Stored != nullptr ? StoredString(Stored) : 0);
  DebugText("\n");
  RemoveAddedSince(&Before);
  Smbios->MajorVersion = Major;
  Smbios->MinorVersion = Minor;
}

// The driver's n-th AllocatePool call fails, told apart by its return
// address inside the driver's image; everyone else's go to the firmware.
static EFI_ALLOCATE_POOL FirmwareAllocatePool;
static UINTN DriverBase, DriverSize, DriverCalls, FailingCall;

static EFI_STATUS EFIAPI FailingAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  UINTN From = reinterpret_cast<UINTN>(__builtin_return_address(0));
  if (From >= DriverBase && From - DriverBase < DriverSize && ++DriverCalls == FailingCall) {
    return EFI_OUT_OF_RESOURCES;
  }
  return FirmwareAllocatePool(Type, Size, Buffer);
}

static VOID RunDriver(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Step, UINTN Failing) {
  EFI_HANDLE Image = LoadFromDisk(Self, Device, "\\ProcessorSmbiosDxe.efi");
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (Image == nullptr ||
      EFI_ERROR(HandleProtocol(Bs, Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded)))) {
    Say("boot: the driver did not load\n");
    return;
  }
  DriverBase = reinterpret_cast<UINTN>(Loaded->ImageBase);
  DriverSize = Loaded->ImageSize;
  DriverCalls = 0;
  FailingCall = Failing;
  FirmwareAllocatePool = Bs->AllocatePool;
  Bs->AllocatePool = FailingAllocatePool;
  UpdateTableCrc32(Bs, &Bs->Hdr);
  EFI_STATUS Status = StartImage(Bs, Image);
  Bs->AllocatePool = FirmwareAllocatePool;
  UpdateTableCrc32(Bs, &Bs->Hdr);
  Report(Step, Status);
}

extern "C" EFI_STATUS EFIAPI AdapterRunnerEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootBegin(SystemTable);
  EFI_DEVICE_PATH_PROTOCOL *Device = BootDisk(ImageHandle);
  EFI_LOADED_IMAGE_PROTOCOL *Adapter = nullptr;
  if (EFI_HANDLE Image = Device != nullptr ? LoadFromDisk(ImageHandle, Device, "\\SmbiosTableAdapterDxe.efi") : nullptr;
      Image != nullptr &&
      !EFI_ERROR(HandleProtocol(Bs, Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Adapter)))) {
    AdapterBase = reinterpret_cast<UINTN>(Adapter->ImageBase);
    AdapterSize = Adapter->ImageSize;
    EFI_STATUS Status = StartImage(Bs, Image);
    Say("boot: start \\SmbiosTableAdapterDxe.efi: ");
    SayStatus(Status);
    Say("\n");
    LoadAndStart(ImageHandle, Device, "\\CpuidProcessorInfoDxe.efi");
  }
  EFI_SMBIOS_HANDLE First = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE Processor = 4;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  if (Device == nullptr ||
      EFI_ERROR(Bs->LocateProtocol(&EfiSmbiosProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Smbios))) ||
      EFI_ERROR(Bs->LocateProtocol(&TableGuid, nullptr, reinterpret_cast<VOID **>(&Table))) ||
      EFI_ERROR(Bs->LocateProtocol(&InfoGuid, nullptr, reinterpret_cast<VOID **>(&Info))) ||
      EFI_ERROR(Smbios->GetNext(Smbios, &First, &Processor, &Record, nullptr))) {
    Say("boot: no adapter, CPUID service or hypervisor processor record\n");
  } else {
    Hypervisor = First;
    DebugText("adapter: hypervisor record ");
    Handle(Hypervisor);
    DebugText("\n");
    Report("loaded", EFI_SUCCESS);
    WatchRaiseTpl(true);
    Reservations();
    StringsAtTwoSix();
    PolicyByHand();
    WatchRaiseTpl(false);
    DebugText("adapter: RaiseTPL calls ");
    DebugDecimal(RaiseCalls);
    DebugText(", the adapter's from below TPL_NOTIFY to it ");
    DebugDecimal(AdapterRaisesToNotify);
    DebugText(", below the current TPL ");
    DebugDecimal(RaisesBelowCurrent);
    DebugText("\n");
    // The driver stops after the hand-over: at its second allocation (the
    // processor record's buffer) with nothing added, at its fourth (the
    // level-2 record's) with the level-1 record added.
    Snapshot Before;
    Take(&Before);
    RunDriver(ImageHandle, Device, "driver, second allocation failing", 2);
    RemoveAddedSince(&Before);
    RunDriver(ImageHandle, Device, "driver, fourth allocation failing", 4);
    RemoveAddedSince(&Before);
    RunDriver(ImageHandle, Device, "driver", 0);
    DumpSmbios();
  }
  ShutDown();
  return EFI_SUCCESS;
}
