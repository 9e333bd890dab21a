// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI declarations this driver uses, in the UEFI specification's names.
//
// Service tables list every member in table order so the offsets stay right,
// but only the members the driver calls carry a function-pointer type; the
// rest are opaque slots.
#pragma once

// Firmware and image call each other by the Microsoft x64 convention, whatever the compiler's
// default is. A function pointer or entry point declared without this could pass its arguments in
// the wrong registers.
#define EFIAPI __attribute__((ms_abi))
// The UEFI specification's argument annotations, which the package headers use.
#define IN
#define OUT

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
// Not unsigned long, which is 32 bits wide on Windows-style targets and 64 on Linux-style ones.
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef char CHAR8;
// A distinct type from wchar_t and char16_t, so L"" and u"" literals do not convert to it
// implicitly.
typedef unsigned short CHAR16;
typedef void VOID;
typedef UINT8 BOOLEAN;

// Only an alias of an integer, so overloads cannot tell a status from a number; the debug log
// wraps it in LogStatus for that reason.
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

static_assert(sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(EFI_GUID) == 16);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian");

// A status is an error when its high bit is set; warnings count as success.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;

// Only bit 63 counts: a warning such as 1 gives false, EFI_BUFFER_TOO_SMALL gives true. A caller
// making a size query must therefore let that status through explicitly.
inline constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;

// The values go to the firmware as they are, so position matters: counting from 0,
// EfiBootServicesData is 4 and EfiRuntimeServicesData is 6. Boot-services memory is free for the
// operating system to reuse after ExitBootServices, while runtime-services memory stays reserved.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
};

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// The new memory is not cleared, so a caller that needs zeros follows with SetMem.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, const VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset; swapped arguments would still compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  // The header takes 0x18 bytes and each slot 8, so with five slots before it this one sits at
  // 0x18 + 5 * 8 = 0x40. Adding or dropping a slot shifts all later ones, and calls would then
  // reach the wrong service.
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  // An opaque slot: calling through it takes a cast to the service's real signature.
  VOID *HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  VOID *CreateEventEx;
};

static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// Recorded by the driver, never called.
struct EFI_RUNTIME_SERVICES;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, which put the next handle at 0x28; this table relies on natural
  // alignment and must stay outside any packed region.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  // May be null, in which case the capture application writes its errors to ConOut.
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
};

static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);

// The calling convention is part of this type, so the driver's check of its entry point against it
// also catches a missing EFIAPI where the default convention differs.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
