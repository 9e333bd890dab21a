// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the runners booted from the test disk share: lines on the debug channel
// and the console at once, and the device path of a file on the boot disk.
#pragma once

#include "DebugPort.h"
#include "PlatformUefi.h"

inline VOID SayOn(EFI_SYSTEM_TABLE *St, const CHAR8 *Text) {
  DebugText(Text);
  if (St->ConOut != nullptr) {
    OutputText(static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(St->ConOut), Text);
  }
}

// The device path of the disk the runner was loaded from; null when unknown.
inline EFI_DEVICE_PATH_PROTOCOL *BootDisk(EFI_BOOT_SERVICES *Bs, EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(HandleProtocol(Bs, ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Self))) ||
      EFI_ERROR(HandleProtocol(Bs, Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                               reinterpret_cast<VOID **>(&Device)))) {
    return nullptr;
  }
  return Device;
}

inline VOID ShutDown(EFI_SYSTEM_TABLE *St) {
  SayOn(St, "boot: shutting down\n");
  auto *Runtime = reinterpret_cast<PLATFORM_RUNTIME_SERVICES *>(St->RuntimeServices);
  Runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

inline UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | static_cast<UINTN>(Node->Length[1]) << 8;
}

// The device's path, a file path node for Name, and the end node.
inline EFI_DEVICE_PATH_PROTOCOL *FileOnDevice(EFI_BOOT_SERVICES *Bs, EFI_DEVICE_PATH_PROTOCOL *Device,
                                              const CHAR8 *Name) {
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

inline VOID SayStatusOn(EFI_SYSTEM_TABLE *St, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    SayOn(St, Name);
  } else {
    SayOn(St, "an error");
    DebugText(" 0x");
    DebugHex(Status, 16);
  }
}

// Loads and starts Name from the boot disk, when it is there, as a platform
// would; each step is reported.
inline VOID LoadAndStart(EFI_SYSTEM_TABLE *St, EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileOnDevice(St->BootServices, Device, Name);
  if (Path == nullptr) {
    SayOn(St, "boot: out of memory\n");
    return;
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadImage(St->BootServices, Self, Path, &Image);
  St->BootServices->FreePool(Path);
  if (Status == EFI_NOT_FOUND) {
    return;
  }
  SayOn(St, "boot: load ");
  SayOn(St, Name);
  SayOn(St, ": ");
  SayStatusOn(St, Status);
  SayOn(St, "\n");
  // A refused image may still have a handle, but it must not be started.
  if (EFI_ERROR(Status)) {
    return;
  }
  Status = StartImage(St->BootServices, Image);
  SayOn(St, "boot: start ");
  SayOn(St, Name);
  SayOn(St, ": ");
  SayStatusOn(St, Status);
  SayOn(St, "\n");
}
