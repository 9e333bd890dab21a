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
// Throughout, it sees the TPL of each call the adapter and the CPUID service
// make to EFI_SMBIOS_PROTOCOL. Then it dumps the table and shuts down.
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
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(UINTN OldTpl);
constexpr UINTN TPL_HIGH_LEVEL = 31;

// Where a loaded module's image lies, to tell its calls by their return
// addresses.
struct ModuleImage {
  UINTN Base, Size;
  bool Holds(const VOID *Address) const { return reinterpret_cast<UINTN>(Address) - Base < Size; }
};
static ModuleImage AdapterImage, ServiceImage;

// Every RaiseTPL call while the steps run, and those that would lower the
// TPL (a lock of the firmware's below the adapter's TPL_CALLBACK): the
// adapter may call EFI_SMBIOS_PROTOCOL at its TPL only if there are none.
static EFI_RAISE_TPL FirmwareRaiseTpl;
static UINTN RaiseCalls, RaisesBelowCurrent, AdapterRaisesToCallback;

static UINTN EFIAPI WatchedRaiseTpl(UINTN NewTpl) {
  UINTN Old = FirmwareRaiseTpl(NewTpl);
  RaiseCalls++;
  RaisesBelowCurrent += NewTpl < Old;
  AdapterRaisesToCallback +=
      NewTpl == TPL_CALLBACK && Old < TPL_CALLBACK && AdapterImage.Holds(__builtin_return_address(0));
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

// Each call the adapter and the CPUID service make to EFI_SMBIOS_PROTOCOL
// (PI has it called below TPL_NOTIFY), by module and member, with the set of
// TPLs it came at (bit n: TPL n). The protocol's members are wrapped in
// place, where both modules found it.
enum { BY_ADAPTER, BY_SERVICE, CALLERS };
enum { CALL_ADD, CALL_REMOVE, CALL_GET_NEXT, MEMBERS };
struct CallsSeen {
  UINTN Count;
  UINT32 Tpls;
};
static CallsSeen Seen[CALLERS][MEMBERS];
static EFI_RAISE_TPL TplRaise;
static EFI_RESTORE_TPL TplRestore;
static EFI_SMBIOS_ADD WrappedAdd;
static EFI_SMBIOS_REMOVE WrappedRemove;
static EFI_SMBIOS_GET_NEXT WrappedGetNext;

// A call is a module's when it returns into the module's image, or when it
// comes from within one of the module's notification functions, which may
// end in a tail call that returns to the firmware: each event a module
// creates gets the runner's notification, which marks the module as the
// caller and calls the module's own.
struct Notification {
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  UINTN Caller;
};
constexpr UINTN MAX_NOTIFICATIONS = 8;
static Notification Notifications[MAX_NOTIFICATIONS];
static UINTN NotificationCount;
static UINTN Notifying = CALLERS;
static EFI_CREATE_EVENT_EX FirmwareCreateEventEx;

static UINTN CallerAt(const VOID *From) {
  return AdapterImage.Holds(From) ? BY_ADAPTER : ServiceImage.Holds(From) ? BY_SERVICE : Notifying;
}

static VOID EFIAPI MarkedNotify(VOID *Event, VOID *Context) {
  const Notification *Marked = static_cast<const Notification *>(Context);
  UINTN Outer = Notifying;
  Notifying = Marked->Caller;
  Marked->Notify(Event, Marked->Context);
  Notifying = Outer;
}

static EFI_STATUS EFIAPI MarkingCreateEventEx(UINT32 Type, UINTN NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                              const VOID *Context, const EFI_GUID *Group, VOID **Event) {
  UINTN Caller = CallerAt(__builtin_return_address(0));
  if (Caller != CALLERS && Notify != nullptr && NotificationCount < MAX_NOTIFICATIONS) {
    Notification *Marked = &Notifications[NotificationCount++];
    *Marked = {Notify, const_cast<VOID *>(Context), Caller};
    Notify = MarkedNotify;
    Context = Marked;
  }
  return FirmwareCreateEventEx(Type, NotifyTpl, Notify, Context, Group, Event);
}

// Before the modules start: their entry points create events.
static VOID MarkModuleNotifications() {
  FirmwareCreateEventEx = reinterpret_cast<EFI_CREATE_EVENT_EX>(Bs->CreateEventEx);
  Bs->CreateEventEx = reinterpret_cast<VOID *>(MarkingCreateEventEx);
  UpdateTableCrc32(Bs, &Bs->Hdr);
}

static VOID SeeCall(UINTN Member, const VOID *From) {
  UINTN Caller = CallerAt(From);
  if (Caller == CALLERS) {
    return;
  }
  // The current TPL, as EDK II's UefiLib reads it.
  UINTN Tpl = TplRaise(TPL_HIGH_LEVEL);
  TplRestore(Tpl);
  Seen[Caller][Member].Count++;
  Seen[Caller][Member].Tpls |= 1u << Tpl;
}

static EFI_STATUS EFIAPI SeenAdd(const EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle,
                                 EFI_SMBIOS_TABLE_HEADER *Record) {
  SeeCall(CALL_ADD, __builtin_return_address(0));
  return WrappedAdd(This, Producer, Handle, Record);
}

static EFI_STATUS EFIAPI SeenRemove(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE Handle) {
  SeeCall(CALL_REMOVE, __builtin_return_address(0));
  return WrappedRemove(This, Handle);
}

static EFI_STATUS EFIAPI SeenGetNext(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                                     EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer) {
  SeeCall(CALL_GET_NEXT, __builtin_return_address(0));
  return WrappedGetNext(This, Handle, Type, Record, Producer);
}

static VOID WatchSmbiosCalls() {
  TplRaise = reinterpret_cast<EFI_RAISE_TPL>(Bs->RaiseTPL);
  TplRestore = reinterpret_cast<EFI_RESTORE_TPL>(Bs->RestoreTPL);
  WrappedAdd = Smbios->Add;
  WrappedRemove = Smbios->Remove;
  WrappedGetNext = Smbios->GetNext;
  Smbios->Add = SeenAdd;
  Smbios->Remove = SeenRemove;
  Smbios->GetNext = SeenGetNext;
}

// "adapter: SMBIOS calls: adapter Add N at TPL 8, ..., service GetNext N at
// TPL 4,8": each caller's calls to each member, and the TPLs they came at.
static VOID ReportSmbiosCalls() {
  static const CHAR8 *const Callers[CALLERS] = {"adapter", "service"};
  static const CHAR8 *const Members[MEMBERS] = {"Add", "Remove", "GetNext"};
  DebugText("adapter: SMBIOS calls:");
  for (UINTN Caller = 0; Caller < CALLERS; Caller++) {
    for (UINTN Member = 0; Member < MEMBERS; Member++) {
      DebugText(Caller + Member == 0 ? " " : ", ");
      DebugText(Callers[Caller]);
      DebugText(" ");
      DebugText(Members[Member]);
      DebugText(" ");
      DebugDecimal(Seen[Caller][Member].Count);
      const CHAR8 *Separator = " at TPL ";
      for (UINTN Tpl = 0; Tpl <= TPL_HIGH_LEVEL; Tpl++) {
        if (((Seen[Caller][Member].Tpls >> Tpl) & 1) != 0) {
          DebugText(Separator);
          DebugDecimal(Tpl);
          Separator = ",";
        }
      }
    }
  }
  DebugText("\n");
}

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

// Loads Name from the disk, notes where its image lies, and starts it.
static VOID StartModule(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name, ModuleImage *Where) {
  EFI_HANDLE Image = LoadFromDisk(Self, Device, Name);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (Image == nullptr ||
      EFI_ERROR(HandleProtocol(Bs, Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded)))) {
    return;
  }
  *Where = {reinterpret_cast<UINTN>(Loaded->ImageBase), Loaded->ImageSize};
  StartLoaded(Image, Name);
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
  if (Device != nullptr) {
    MarkModuleNotifications();
    StartModule(ImageHandle, Device, "\\SmbiosTableAdapterDxe.efi", &AdapterImage);
    StartModule(ImageHandle, Device, "\\CpuidProcessorInfoDxe.efi", &ServiceImage);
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
    WatchSmbiosCalls();
    WatchRaiseTpl(true);
    Reservations();
    StringsAtTwoSix();
    PolicyByHand();
    WatchRaiseTpl(false);
    DebugText("adapter: RaiseTPL calls ");
    DebugDecimal(RaiseCalls);
    DebugText(", the adapter's from below TPL_CALLBACK to it ");
    DebugDecimal(AdapterRaisesToCallback);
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
    ReportSmbiosCalls();
    DumpSmbios();
  }
  ShutDown();
  return EFI_SUCCESS;
}
