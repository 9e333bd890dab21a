// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "BootSteps.h"

#include "DebugPort.h"

// Shared boot steps, from finding the boot disk to powering off. BootBegin has to run first,
// because both pointers start out null and the other steps go through them for the console, boot
// services, configuration tables and reset. An image then passes from BootDisk's device path
// through FileOnDevice and LoadFromDisk to StartLoaded. DumpSmbios and DispatchWaitingDrivers
// instead start from a GUID looked up in the system table.
EFI_SYSTEM_TABLE *St;
EFI_BOOT_SERVICES *Bs;

VOID BootBegin(EFI_SYSTEM_TABLE *SystemTable) {
  St = SystemTable;
  Bs = SystemTable->BootServices;
}

// ConOut is read afresh on each call, so messages reach the debug channel before a console exists
// and both places afterwards.
VOID Say(const CHAR8 *Text) {
  DebugText(Text);
  if (St->ConOut != nullptr) {
    OutputText(static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(St->ConOut), Text);
  }
}

// Goes from the image handle to its loaded-image record, and from that record's DeviceHandle to
// the device path. The second lookup runs only if the first succeeded, since it reads Self.
EFI_DEVICE_PATH_PROTOCOL *BootDisk(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(HandleProtocol(Bs, ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self))) ||
      EFI_ERROR(HandleProtocol(Bs, Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                               reinterpret_cast<VOID **>(&Device)))) {
    Say("boot: cannot find the boot disk\n");
    return nullptr;
  }
  return Device;
}

// The length is stored low byte first and counts the node's own 4-byte header: bytes 0x2C, 0x01
// give 300.
static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | static_cast<UINTN>(Node->Length[1]) << 8;
}

// For "\Platform.efi", 13 characters, the file node takes 4 + 2 * 14 = 32 bytes, and the end node
// adds 4 after the copied device nodes. Returns null when the pool allocation fails.
EFI_DEVICE_PATH_PROTOCOL *FileOnDevice(EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name) {
  UINTN DeviceLength = 0;
  // Stops at the end node without counting it, so the file node lands where the device's path
  // ended.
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
  // Widens each character to 16 bits, low byte first; <= carries the terminating zero across too.
  // Only single-byte characters survive this.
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

VOID SayStatus(EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    Say(Name);
  } else {
    // The number goes to the debug channel alone; the console shows just "an error".
    Say("an error");
    DebugText(" 0x");
    DebugHex(Status, 16);
  }
}

EFI_HANDLE LoadFromDisk(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileOnDevice(Device, Name);
  if (Path == nullptr) {
    Say("boot: out of memory\n");
    return nullptr;
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadImage(Bs, Self, Path, &Image);
  // Freed before the status is examined, so every outcome below releases the path.
  Bs->FreePool(Path);
  if (Status == EFI_NOT_FOUND) {
    return nullptr;
  }
  Say("boot: load ");
  Say(Name);
  Say(": ");
  SayStatus(Status);
  Say("\n");
  // A refused image may still have a handle, but it must not be started.
  return EFI_ERROR(Status) ? nullptr : Image;
}

VOID LoadAndStart(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name) {
  EFI_HANDLE Image = LoadFromDisk(Self, Device, Name);
  if (Image != nullptr) {
    StartLoaded(Image, Name);
  }
}

// StartImage comes back only once the image has returned or exited, so this message follows
// whatever the image printed itself.
VOID StartLoaded(EFI_HANDLE Image, const CHAR8 *Name) {
  EFI_STATUS Status = StartImage(Bs, Image);
  Say("boot: start ");
  Say(Name);
  Say(": ");
  SayStatus(Status);
  Say("\n");
}

// Each line carries the tag and up to 32 bytes: 40 bytes make one line of 32 and one of 8, and a
// zero length prints nothing.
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

// Assembles a little-endian value bytewise, so Offset needs no alignment: 0x34, 0x12 read as
// 0x1234. Widening to T before the shift keeps the upper bytes of a 64-bit value.
template <typename T> static T Read(const UINT8 *Bytes, UINTN Offset) {
  T Value = 0;
  for (UINTN Index = 0; Index < sizeof(T); Index++) {
    Value |= static_cast<T>(static_cast<T>(Bytes[Offset + Index]) << (8 * Index));
  }
  return Value;
}

// The 64-bit entry point when there is one: it is the one that covers a table
// anywhere in memory.
VOID DumpSmbios() {
  const UINT8 *Entry = static_cast<const UINT8 *>(FindConfigurationTable(SMBIOS3_TABLE_GUID));
  UINTN EntryLength = 0;
  const UINT8 *Table = nullptr;
  UINTN TableLength = 0;
  if (Entry != nullptr) {
    EntryLength = Entry[0x06];
    // In the 64-bit entry point this field is a maximum size, so the dump may run past the last
    // structure.
    TableLength = Read<UINT32>(Entry, 0x0C);
    Table = reinterpret_cast<const UINT8 *>(Read<UINT64>(Entry, 0x10));
  } else if ((Entry = static_cast<const UINT8 *>(FindConfigurationTable(SMBIOS_TABLE_GUID))) != nullptr) {
    EntryLength = Entry[0x05];
    // The 32-bit entry point holds a 16-bit table length and a 32-bit address, hence the narrower
    // reads.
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

// A driver in flash whose dependencies an image from the disk has just met
// starts now, as it would have at boot had they been met then.
VOID DispatchWaitingDrivers() {
  auto *Dxe = static_cast<const DXE_SERVICES *>(FindConfigurationTable(DXE_SERVICES_TABLE_GUID));
  if (Dxe == nullptr) {
    return;
  }
  EFI_STATUS Status = Dxe->Dispatch();
  // Not Found: no driver was waiting, the usual case.
  if (Status != EFI_NOT_FOUND) {
    Say("boot: dispatch: ");
    SayStatus(Status);
    Say("\n");
  }
}

VOID ShutDown() {
  Say("boot: shutting down\n");
  auto *Runtime = reinterpret_cast<PLATFORM_RUNTIME_SERVICES *>(St->RuntimeServices);
  // A successful reset does not return, so the message has to be sent before it.
  Runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}
