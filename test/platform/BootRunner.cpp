// SPDX-License-Identifier: BSD-2-Clause-Patent
// Booted as \EFI\BOOT\BOOTX64.EFI from the test disk: loads and starts the
// platform and the driver from the disk's root as a platform would (each
// only when present, so the disk's contents choose what runs), reports what
// CPUID says, carries the firmware's SMBIOS entry point and table out over
// the debug channel, and shuts the machine down.
#include "DebugPort.h"
#include "PlatformUefi.h"

static EFI_BOOT_SERVICES *Bs;
static EFI_SYSTEM_TABLE *St;

static VOID Say(const CHAR8 *Text) {
  DebugText(Text);
  auto *ConOut = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(St->ConOut);
  if (ConOut == nullptr) {
    return;
  }
  CHAR16 Wide[128];
  while (*Text != 0) {
    UINTN Count = 0;
    while (*Text != 0 && Count < 120) {
      if (*Text == '\n') {
        Wide[Count++] = '\r';
      }
      Wide[Count++] = static_cast<UINT8>(*Text++);
    }
    Wide[Count] = 0;
    ConOut->OutputString(ConOut, Wide);
  }
}

static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | static_cast<UINTN>(Node->Length[1]) << 8;
}

// The device's path, a file path node for Name, and the end node.
static EFI_DEVICE_PATH_PROTOCOL *FileOnDevice(EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name) {
  UINTN DeviceLength = 0;
  for (auto *Node = Device; Node->Type != END_DEVICE_PATH_TYPE;
       Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Node) + NodeLength(Node))) {
    DeviceLength += NodeLength(Node);
  }
  UINTN NameLength = 0;
  while (Name[NameLength] != 0) {
    NameLength++;
  }
  UINTN FileNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * (NameLength + 1);
  UINTN Total = DeviceLength + FileNodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL);

  UINT8 *Path = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Total, reinterpret_cast<VOID **>(&Path)))) {
    return nullptr;
  }
  Bs->CopyMem(Path, Device, DeviceLength);
  UINT8 *File = Path + DeviceLength;
  File[0] = MEDIA_DEVICE_PATH;
  File[1] = MEDIA_FILEPATH_DP;
  File[2] = static_cast<UINT8>(FileNodeLength);
  File[3] = static_cast<UINT8>(FileNodeLength >> 8);
  for (UINTN Index = 0; Index <= NameLength; Index++) {
    File[4 + 2 * Index] = static_cast<UINT8>(Name[Index]);
    File[5 + 2 * Index] = 0;
  }
  UINT8 *End = File + FileNodeLength;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

static VOID SayStatus(EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    Say(Name);
  } else {
    Say("an error");
    DebugText(" 0x");
    DebugHex(Status, 16);
  }
}

static VOID LoadAndStart(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileOnDevice(Device, Name);
  if (Path == nullptr) {
    Say("boot: out of memory\n");
    return;
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadImage(Bs, Self, Path, &Image);
  Bs->FreePool(Path);
  if (Status == EFI_NOT_FOUND) {
    return;
  }
  Say("boot: load ");
  Say(Name);
  Say(": ");
  SayStatus(Status);
  Say("\n");
  // A refused image may still have a handle, but it must not be started.
  if (EFI_ERROR(Status)) {
    return;
  }
  Status = StartImage(Bs, Image);
  Say("boot: start ");
  Say(Name);
  Say(": ");
  SayStatus(Status);
  Say("\n");
}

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

  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(HandleProtocol(Bs, ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self))) ||
      EFI_ERROR(HandleProtocol(Bs, Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                               reinterpret_cast<VOID **>(&Device)))) {
    Say("boot: cannot find the boot disk\n");
  } else {
    // The platform's services first: the driver looks them up at load.
    LoadAndStart(ImageHandle, Device, "\\Platform.efi");
    LoadAndStart(ImageHandle, Device, "\\ProcessorSmbiosDxe.efi");
  }
  ReportVendor(0x80000000);
  ReportVendor(0);
  ReportRuntimeData();
  DumpSmbios();

  Say("boot: shutting down\n");
  auto *Runtime = reinterpret_cast<PLATFORM_RUNTIME_SERVICES *>(SystemTable->RuntimeServices);
  Runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
