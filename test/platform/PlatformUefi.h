// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the test platform needs of UEFI and PI beyond the driver's and the
// applications' headers: typed views of the boot-service slots the driver
// leaves opaque, the runtime services, configuration tables, device paths and
// the firmware's SMBIOS protocol.
#pragma once

#include "SmbiosTableAdapter.h"
#include "UefiApplication.h"

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);

typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);

static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x38);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == 0xE0);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);

// The driver's header keeps these slots opaque because the driver never calls
// them; the platform does.
inline EFI_STATUS InstallProtocolInterface(EFI_BOOT_SERVICES *Bs, EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           VOID *Interface) {
  return reinterpret_cast<EFI_INSTALL_PROTOCOL_INTERFACE>(Bs->InstallProtocolInterface)(
      Handle, Protocol, EFI_NATIVE_INTERFACE, Interface);
}

inline EFI_STATUS LoadImage(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path,
                            EFI_HANDLE *Image) {
  return reinterpret_cast<EFI_IMAGE_LOAD>(Bs->LoadImage)(0, Parent, Path, nullptr, 0, Image);
}

inline EFI_STATUS GetMemoryMap(EFI_BOOT_SERVICES *Bs, UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey,
                               UINTN *DescriptorSize) {
  UINT32 Version = 0;
  return reinterpret_cast<EFI_GET_MEMORY_MAP>(Bs->GetMemoryMap)(Size, Map, MapKey, DescriptorSize, &Version);
}

inline EFI_STATUS StartImage(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Image) {
  return reinterpret_cast<EFI_IMAGE_START>(Bs->StartImage)(Image, nullptr, nullptr);
}

inline EFI_STATUS UnloadImage(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Image) {
  return reinterpret_cast<EFI_IMAGE_UNLOAD>(Bs->UnloadImage)(Image);
}

// A table's CRC32 covers its HeaderSize bytes with the CRC32 field as 0.
inline VOID UpdateTableCrc32(EFI_BOOT_SERVICES *Bs, EFI_TABLE_HEADER *Hdr) {
  UINT32 Crc = 0;
  Hdr->CRC32 = 0;
  reinterpret_cast<EFI_CALCULATE_CRC32>(Bs->CalculateCrc32)(Hdr, Hdr->HeaderSize, &Crc);
  Hdr->CRC32 = Crc;
}

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown };

typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

struct PLATFORM_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  VOID *GetVariable;
  VOID *GetNextVariableName;
  VOID *SetVariable;
  VOID *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
};

static_assert(__builtin_offsetof(PLATFORM_RUNTIME_SERVICES, ResetSystem) == 0x68);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The PI DXE services table, for its dispatcher's Dispatch alone: the
// thirteen GCD services before it stay opaque.
inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)();

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GcdServices[13];
  EFI_DISPATCH Dispatch;
};

static_assert(__builtin_offsetof(DXE_SERVICES, Dispatch) == 0x80);

// The firmware's own SMBIOS service, as the C table adapter that the test
// platform links declares it (platform/GnuEfi/Protocol/Smbios.h).
inline constexpr EFI_GUID EfiSmbiosProtocolGuid = EFI_SMBIOS_PROTOCOL_GUID;
