// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the test platform needs of UEFI and PI beyond the driver's own header:
// typed views of the boot-service slots the driver leaves opaque, the runtime
// services, the console, configuration tables, loaded images, device paths and
// the firmware's SMBIOS protocol.
#pragma once

#include "Uefi.h"

constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);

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
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);

// The driver's header keeps these slots opaque because the driver never calls
// them; the platform does.
inline EFI_STATUS InstallProtocolInterface(EFI_BOOT_SERVICES *Bs, EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           VOID *Interface) {
  return reinterpret_cast<EFI_INSTALL_PROTOCOL_INTERFACE>(Bs->InstallProtocolInterface)(
      Handle, Protocol, EFI_NATIVE_INTERFACE, Interface);
}

inline EFI_STATUS HandleProtocol(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                 VOID **Interface) {
  return reinterpret_cast<EFI_HANDLE_PROTOCOL>(Bs->HandleProtocol)(Handle, Protocol, Interface);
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

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};

static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBC, 0xCF, 0x20, 0xE3, 0x94}};
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The firmware's own SMBIOS service, as the PI specification defines it.
inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;

// Passed to Add, asks the firmware to choose; passed to GetNext, starts the walk.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

struct EFI_SMBIOS_TABLE_HEADER {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
};

struct EFI_SMBIOS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(const EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_GET_NEXT)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                                                EFI_HANDLE *ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  VOID *UpdateString;
  VOID *Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};

static_assert(__builtin_offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);
static_assert(__builtin_offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20);
