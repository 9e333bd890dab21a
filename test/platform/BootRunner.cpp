// Booted as \EFI\BOOT\BOOTX64.EFI from the test disk: loads and starts the
// platform and the driver from the disk's root as a platform would (each
// only when present, so the disk's contents choose what runs), reports what
// CPUID says, carries the firmware's SMBIOS entry point and table out over
// the debug channel, and shuts the machine down.
#include "DebugPort.h"
#include "PlatformUefi.h"
#include "RunnerDisk.h"

static EFI_BOOT_SERVICES *Bs;
static EFI_SYSTEM_TABLE *St;

static VOID Say(const CHAR8 *Text) { SayOn(St, Text); }

static VOID ReportVendor(UINT32 Leaf) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf), "c"(0));
  const UINT32 Registers[] = {Ebx, Edx, Ecx};
  DebugText("boot: cpuid ");
  DebugHex(Leaf, 8);
  DebugText(" vendor ");
  for (UINT32 Register : Registers) {
    DebugHex(Register & 0xFF, 2);
    DebugHex(Register >> 8 & 0xFF, 2);
    DebugHex(Register >> 16 & 0xFF, 2);
    DebugHex(Register >> 24, 2);
  }
  DebugText("\n");
}

// Where runtime-services data lives now, so the host can tell what became of
// memory the platform saw handed to it.
static VOID ReportRuntimeData() {
  UINTN Size = 0, MapKey = 0, DescriptorSize = 0;
  GetMemoryMap(Bs, &Size, nullptr, &MapKey, &DescriptorSize);
  // Room for the descriptors this allocation itself may add.
  Size += 4 * DescriptorSize;
  UINT8 *Map = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&Map)))) {
    return;
  }
  if (!EFI_ERROR(GetMemoryMap(Bs, &Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey,
                              &DescriptorSize))) {
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
      if (Descriptor->Type == EfiRuntimeServicesData) {
        DebugText("boot: runtime-services data 0x");
        DebugHex(Descriptor->PhysicalStart, 16);
        DebugText(" pages ");
        DebugDecimal(Descriptor->NumberOfPages);
        DebugText("\n");
      }
    }
  }
  Bs->FreePool(Map);
}

static VOID DumpBytes(const CHAR8 *Tag, const UINT8 *Bytes, UINTN Length) {
  for (UINTN Offset = 0; Offset < Length; Offset += 32) {
    DebugText(Tag);
    for (UINTN Index = Offset; Index < Length && Index < Offset + 32; Index++) {
      DebugHex(Bytes[Index], 2);
    }
    DebugText("\n");
  }
}

static bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *Y = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return false;
    }
  }
  return true;
}

static const VOID *FindConfigurationTable(const EFI_GUID &Guid) {
  auto *Tables = static_cast<const EFI_CONFIGURATION_TABLE *>(St->ConfigurationTable);
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    if (SameGuid(Tables[Index].VendorGuid, Guid)) {
      return Tables[Index].VendorTable;
    }
  }
  return nullptr;
}

template <typename T> static T Read(const UINT8 *Bytes, UINTN Offset) {
  T Value = 0;
  for (UINTN Index = 0; Index < sizeof(T); Index++) {
    Value |= static_cast<T>(static_cast<T>(Bytes[Offset + Index]) << (8 * Index));
  }
  return Value;
}

// The 64-bit entry point when there is one: it is the one that covers a table
// anywhere in memory.
static VOID DumpSmbios() {
  const UINT8 *Entry = static_cast<const UINT8 *>(FindConfigurationTable(SMBIOS3_TABLE_GUID));
  UINTN EntryLength = 0;
  const UINT8 *Table = nullptr;
  UINTN TableLength = 0;
  if (Entry != nullptr) {
    EntryLength = Entry[0x06];
    TableLength = Read<UINT32>(Entry, 0x0C);
    Table = reinterpret_cast<const UINT8 *>(Read<UINT64>(Entry, 0x10));
  } else if ((Entry = static_cast<const UINT8 *>(FindConfigurationTable(SMBIOS_TABLE_GUID))) != nullptr) {
    EntryLength = Entry[0x05];
    TableLength = Read<UINT16>(Entry, 0x16);
    Table = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Read<UINT32>(Entry, 0x18)));
  } else {
    Say("boot: the firmware publishes no SMBIOS table\n");
    return;
  }
  Say("boot: dumping the SMBIOS table\n");
  DebugText("== smbios dump begin\n");
  DumpBytes("entry ", Entry, EntryLength);
  DumpBytes("table ", Table, TableLength);
  DebugText("== smbios dump end\n");
}

extern "C" EFI_STATUS EFIAPI RunnerEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  St = SystemTable;
  Bs = SystemTable->BootServices;

  EFI_DEVICE_PATH_PROTOCOL *Device = BootDisk(Bs, ImageHandle);
  if (Device == nullptr) {
    Say("boot: cannot find the boot disk\n");
  } else {
    // The platform's services first: the driver looks them up at load.
    LoadAndStart(St, ImageHandle, Device, "\\Platform.efi");
    LoadAndStart(St, ImageHandle, Device, "\\ProcessorSmbiosDxe.efi");
  }
  ReportVendor(0x80000000);
  ReportVendor(0);
  ReportRuntimeData();
  DumpSmbios();

  ShutDown(St);
  return EFI_SUCCESS;
}
