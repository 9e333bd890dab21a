// SPDX-License-Identifier: BSD-2-Clause-Patent
// Booted as \EFI\BOOT\BOOTX64.EFI from the test disk: loads and starts the
// platform, then loads the driver image from the disk once per fault case,
// each under one behaviour of the processor information service and one
// failing allocation, and reports on the debug channel what each load did:
// the entry point's status, the records added, every pool allocation the
// driver made with what became of it, and what its image still points at.
// The case's records are then removed from the table, so every case starts
// from the same table. Then: the platform has no handle be free while the
// driver loads; another producer adds a structure through the firmware's
// EFI_SMBIOS_PROTOCOL right after each of the driver's ReserveHandle calls;
// and, last, the table refuses one record.
#include "BootSteps.h"
#include "DebugPort.h"
#include "TestPlatform.h"

static EFI_SMBIOS_PROTOCOL *FirmwareSmbios;
static PLATFORM_FAULT_CONTROL_PROTOCOL *FaultControl;
static PLATFORM_FAULT_REPORT Report;

// Past the driver's allocations (four; the L3 image's five): a failure that
// never comes.
constexpr UINT32 LAST_FAILING_ALLOCATION = 6;
// Past the driver's adds (three; the L3 image's four): a refusal that never
// comes.
constexpr UINT32 LAST_REFUSED_ADD = 5;

static VOID Line(const CHAR8 *Text) {
  DebugText("case ");
  DebugText(Text);
}

static VOID ReportCase(EFI_STATUS EntryStatus) {
  Line("status ");
  DebugStatus(EntryStatus);
  DebugText("\n");
  for (UINTN Index = 0; Index < Report.PoolCallCount && Index < PLATFORM_MAX_POOL_CALLS; Index++) {
    const PLATFORM_POOL_CALL &Call = Report.PoolCalls[Index];
    Line("allocation type ");
    DebugDecimal(Call.Type);
    DebugText(" size ");
    DebugDecimal(Call.Size);
    DebugText(": ");
    DebugStatus(Call.Status);
    if (!EFI_ERROR(Call.Status)) {
      DebugText(Call.Freed ? ", freed" : ", kept");
    }
    DebugText("\n");
  }
  Line("allocations ");
  DebugDecimal(Report.PoolCallCount);
  DebugText(", service block frees ");
  DebugDecimal(Report.ServiceBlockFrees);
  DebugText(", stray frees ");
  DebugDecimal(Report.StrayFrees);
  DebugText(", GetInfo calls ");
  DebugDecimal(Report.GetInfoCalls);
  DebugText(", unused reservations ");
  DebugDecimal(Report.UnusedReservations);
  DebugText("\n");
  Line("pointers into released memory ");
  DebugDecimal(Report.PointersToReleased);
  DebugText(", to the service's block ");
  DebugDecimal(Report.PointersToServiceBlock);
  DebugText("\n");
  for (UINTN Index = 0; Index < Report.RecordCount; Index++) {
    const PLATFORM_ADDED_RECORD &Record = Report.Records[Index];
    Line("record type ");
    DebugDecimal(Record.Bytes[0]);
    DebugText(" length ");
    DebugDecimal(Record.Length);
    DebugText(" handle 0x");
    DebugHex(Record.Handle, 4);
    DebugText(": ");
    DebugStatus(Record.Status);
    DebugText(" bytes ");
    for (UINTN Byte = 0; Byte < Record.Length && Byte < sizeof(Record.Bytes); Byte++) {
      DebugHex(Record.Bytes[Byte], 2);
    }
    DebugText("\n");
  }
  if (Report.InterposedCount > 0) {
    Line("interposed");
    for (UINTN Index = 0; Index < Report.InterposedCount; Index++) {
      DebugText(" 0x");
      DebugHex(Report.Interposed[Index], 4);
    }
    DebugText("\n");
  }
}

static VOID RemoveCaseRecords() {
  for (UINTN Index = 0; Index < Report.InterposedCount; Index++) {
    FirmwareSmbios->Remove(FirmwareSmbios, Report.Interposed[Index]);
  }
  for (UINTN Index = 0; Index < Report.RecordCount; Index++) {
    if (!EFI_ERROR(Report.Records[Index].Status)) {
      EFI_STATUS Status = FirmwareSmbios->Remove(FirmwareSmbios, Report.Records[Index].Handle);
      if (EFI_ERROR(Status)) {
        Line("remove 0x");
        DebugHex(Report.Records[Index].Handle, 4);
        DebugText(": ");
        DebugStatus(Status);
        DebugText("\n");
      }
    }
  }
}

static UINTN StructureCount() {
  UINTN Count = 0;
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  while (!EFI_ERROR(FirmwareSmbios->GetNext(FirmwareSmbios, &Handle, nullptr, &Record, nullptr))) {
    Count++;
  }
  return Count;
}

static VOID RunCase(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *DriverPath, PLATFORM_INFO_BEHAVIOUR Behaviour,
                    UINT32 FailAllocation, BOOLEAN ExhaustHandles = false, BOOLEAN InterposeProducer = false,
                    UINT32 RefuseAdd = 0) {
  Line("begin ");
  DebugText(PLATFORM_INFO_BEHAVIOUR_NAMES[static_cast<UINT8>(Behaviour)]);
  DebugText(" fail ");
  DebugDecimal(FailAllocation);
  if (RefuseAdd != 0) {
    DebugText(" refuse ");
    DebugDecimal(RefuseAdd);
  }
  DebugText(ExhaustHandles ? " exhausted\n" : InterposeProducer ? " interposed\n" : "\n");
  UINTN StructuresBefore = StructureCount();

  EFI_HANDLE Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = LoadImage(Bs, Self, DriverPath, &Image);
  if (!EFI_ERROR(Status)) {
    Status = HandleProtocol(Bs, Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded));
  }
  if (!EFI_ERROR(Status)) {
    PLATFORM_FAULT_CASE Case = {Behaviour,      FailAllocation,    Loaded->ImageBase, Loaded->ImageSize,
                                ExhaustHandles, InterposeProducer, RefuseAdd};
    Status = FaultControl->BeginCase(&Case);
  }
  if (EFI_ERROR(Status)) {
    Line("not run: ");
    DebugStatus(Status);
    DebugText("\n");
    return;
  }
  EFI_STATUS EntryStatus = StartImage(Bs, Image);
  FaultControl->EndCase(&Report);
  // The driver keeps no unload routine, so a started image stays; one whose
  // entry point failed is gone already. Either way this only tidies up.
  UnloadImage(Bs, Image);
  ReportCase(EntryStatus);
  RemoveCaseRecords();
  if (ExhaustHandles) {
    Line("exhausted ");
    DebugDecimal(Report.ExhaustedHandles);
    DebugText(" handles; structures ");
    DebugDecimal(StructuresBefore);
    DebugText(" before, ");
    DebugDecimal(StructureCount());
    DebugText(" after\n");
  }
  Line("end\n");
}

extern "C" EFI_STATUS EFIAPI FaultRunnerEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootBegin(SystemTable);
  EFI_DEVICE_PATH_PROTOCOL *DriverPath = nullptr;
  if (EFI_DEVICE_PATH_PROTOCOL *Device = BootDisk(ImageHandle)) {
    LoadAndStart(ImageHandle, Device, "\\Platform.efi");
    DriverPath = FileOnDevice(Device, "\\ProcessorSmbiosDxe.efi");
  }
  if (DriverPath == nullptr ||
      EFI_ERROR(Bs->LocateProtocol(&PLATFORM_FAULT_CONTROL_PROTOCOL_GUID, nullptr,
                                   reinterpret_cast<VOID **>(&FaultControl))) ||
      EFI_ERROR(Bs->LocateProtocol(&EfiSmbiosProtocolGuid, nullptr, reinterpret_cast<VOID **>(&FirmwareSmbios)))) {
    Say("boot: no platform with fault controls\n");
  } else {
    Say("boot: running the fault schedule\n");
    for (UINT8 Behaviour = 0; Behaviour < PLATFORM_INFO_BEHAVIOUR_COUNT; Behaviour++) {
      for (UINT32 Failing = 0; Failing <= LAST_FAILING_ALLOCATION; Failing++) {
        RunCase(ImageHandle, DriverPath, static_cast<PLATFORM_INFO_BEHAVIOUR>(Behaviour), Failing);
      }
    }
    // Last, with no handle left for the driver's records.
    RunCase(ImageHandle, DriverPath, PLATFORM_INFO_BEHAVIOUR::Normal, 0, true);
    // And with another producer adding between each reservation and its add.
    RunCase(ImageHandle, DriverPath, PLATFORM_INFO_BEHAVIOUR::Normal, 0, false, true);
    // Each of the driver's adds refused in turn: the cache records, then the
    // processor record.
    for (UINT32 Refused = 1; Refused <= LAST_REFUSED_ADD; Refused++) {
      RunCase(ImageHandle, DriverPath, PLATFORM_INFO_BEHAVIOUR::Normal, 0, false, false, Refused);
    }
    Say("boot: fault schedule done\n");
  }
  ShutDown();
  return EFI_SUCCESS;
}
