/** @file
  The processor information service of the platform, and its block's layout.

  The service hands ProcessorSmbiosDxe one block of processor and cache facts.
  Include <Uefi.h> (EDK II's, or gnu-efi's <efi.h>) first: only the UEFI
  specification's type names are used here.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef PROCESSOR_INFO_PROTOCOL_H_
#define PROCESSOR_INFO_PROTOCOL_H_

#define PROCESSOR_INFO_PROTOCOL_GUID \
  { 0xcdc636f9, 0x55be, 0x4a20, { 0x99, 0x2f, 0x38, 0xe8, 0xcc, 0x8f, 0x63, 0x25 } }

extern EFI_GUID  gProcessorInfoProtocolGuid;

//
// Assertions on the layout, in a form that C11 and C++ compilers both take:
// EDK II's STATIC_ASSERT after its <Uefi.h>, whose Base.h suits it to each
// compiler EDK II supports (MSVC's C among them), else the language's own.
//
#ifndef PROCESSOR_SMBIOS_STATIC_ASSERT
  #if defined (STATIC_ASSERT)
#define PROCESSOR_SMBIOS_STATIC_ASSERT(Expression, Message)  STATIC_ASSERT (Expression, Message)
  #elif defined (__cplusplus)
#define PROCESSOR_SMBIOS_STATIC_ASSERT(Expression, Message)  static_assert (Expression, Message)
  #else
#define PROCESSOR_SMBIOS_STATIC_ASSERT(Expression, Message)  _Static_assert (Expression, Message)
  #endif
  #if defined (__GNUC__) || defined (__clang__)
#define PROCESSOR_SMBIOS_OFFSET_OF(Type, Field)  __builtin_offsetof (Type, Field)
  #else
#define PROCESSOR_SMBIOS_OFFSET_OF(Type, Field)  ((UINTN) &(((Type *) 0)->Field))
  #endif
#endif

///
/// The selector that asks GetInfo for the processor information block.
///
#define PROCESSOR_INFO_SELECTOR  4

typedef struct _PROCESSOR_INFO_PROTOCOL PROCESSOR_INFO_PROTOCOL;

/**
  Hands over the processor information block, in two calls.

  The first call comes with *Size == 0 and *Block null and learns the block's
  length from *Size. The second comes with *Size still that length and *Block
  at a zero-filled buffer of that many bytes, and either fills the buffer or
  points *Block at a block of the service's own, with its length in *Size.

  @param[in]      This      The interface LocateProtocol returned.
  @param[in]      Selector  PROCESSOR_INFO_SELECTOR.
  @param[in, out] Size      The block's length in bytes.
  @param[in, out] Block     The caller's buffer, or the service's own block.

  @retval EFI_BUFFER_TOO_SMALL   *Size holds the length; nothing was written.
  @retval EFI_SUCCESS            The block is at *Block.
  @retval EFI_INVALID_PARAMETER  Another selector, or Size is null.
**/
typedef
EFI_STATUS
(EFIAPI *PROCESSOR_INFO_GET_INFO)(
  IN     PROCESSOR_INFO_PROTOCOL  *This,
  IN     UINTN                    Selector,
  IN OUT UINTN                    *Size,
  IN OUT VOID                     **Block
  );

struct _PROCESSOR_INFO_PROTOCOL {
  VOID                       *Reserved; ///< Never read by the driver.
  PROCESSOR_INFO_GET_INFO    GetInfo;
};

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_PROTOCOL, GetInfo) == 8, "GetInfo is entry 1");

#define PROCESSOR_VERSION_AREA_SIZE  77
///
/// The longest version text; the area keeps room for its NUL.
///
#define PROCESSOR_VERSION_MAX_LENGTH  (PROCESSOR_VERSION_AREA_SIZE - 1)

#pragma pack(push, 1)

///
/// The processor entry, the block's first 109 bytes. Each field is the SMBIOS
/// code the Processor Information record carries, copied unchanged.
///
typedef struct {
  UINT8     ProcessorType;
  UINT8     ProcessorFamily;
  UINT32    ProcessorIdA;           ///< The record's second Processor ID dword.
  UINT32    ProcessorIdB;           ///< The record's first Processor ID dword.
  UINT8     Voltage;
  UINT16    ExternalClock;
  UINT16    Speed;                  ///< Both Max Speed and Current Speed.
  UINT16    CurrentSpeed;           ///< Not read by the driver.
  UINT8     Status;
  UINT8     ProcessorUpgrade;
  UINT8     CoreCount;
  UINT8     CoresEnabled;
  UINT8     ThreadCount;
  UINT16    ProcessorCharacteristics;
  UINT16    ProcessorFamily2;
  CHAR8     Version[PROCESSOR_VERSION_AREA_SIZE]; ///< NUL-terminated within the area.
  UINT16    CoreCount2;
  UINT16    CoresEnabled2;
  UINT16    ThreadCount2;
} PROCESSOR_INFO_ENTRY;

///
/// One cache level, copied unchanged into its Cache Information record.
///
typedef struct {
  UINT16    CacheConfiguration;
  UINT16    MaximumSize;
  UINT16    InstalledSize;
  UINT16    SupportedSramType;
  UINT16    CurrentSramType;
  UINT8     Speed;
  UINT8     ErrorCorrectionType;
  UINT8     SystemCacheType;
  UINT8     Associativity;
} CACHE_INFO_ENTRY;

///
/// The part of the block the driver reads, and the least a service may serve:
/// 137 bytes. A service may append more; the default image never looks past
/// this.
///
typedef struct {
  PROCESSOR_INFO_ENTRY    Processor;
  CACHE_INFO_ENTRY        L1Cache;
  CACHE_INFO_ENTRY        L2Cache;
} PROCESSOR_INFO_BLOCK;

///
/// The block with the level-3 entry appended, 151 bytes. A service serves
/// either size, and reports the size it serves from the size query on:
/// sizeof (PROCESSOR_INFO_BLOCK) when it knows no level-3 cache, else
/// sizeof (PROCESSOR_INFO_BLOCK_L3). The image built with PROCESSOR_SMBIOS_L3
/// publishes an "L3 CACHE" record from L3Cache only when the block holds all
/// of it (151 bytes or more) and its MaximumSize or InstalledSize is not 0;
/// an entry with both 0 says there is no level-3 cache. The default image
/// reads 137 bytes whichever size is served.
///
typedef struct {
  PROCESSOR_INFO_BLOCK    Info;
  CACHE_INFO_ENTRY        L3Cache;
} PROCESSOR_INFO_BLOCK_L3;

#pragma pack(pop)

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ProcessorFamily) == 0x01, "ProcessorFamily");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ProcessorIdA) == 0x02, "ProcessorIdA");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ProcessorIdB) == 0x06, "ProcessorIdB");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, Voltage) == 0x0A, "Voltage");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ExternalClock) == 0x0B, "ExternalClock");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, Speed) == 0x0D, "Speed");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, CurrentSpeed) == 0x0F, "CurrentSpeed");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, Status) == 0x11, "Status");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ProcessorUpgrade) == 0x12, "ProcessorUpgrade");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, CoreCount) == 0x13, "CoreCount");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, CoresEnabled) == 0x14, "CoresEnabled");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ThreadCount) == 0x15, "ThreadCount");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ProcessorCharacteristics) == 0x16, "ProcessorCharacteristics");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ProcessorFamily2) == 0x18, "ProcessorFamily2");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, Version) == 0x1A, "Version");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, CoreCount2) == 0x67, "CoreCount2");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, CoresEnabled2) == 0x69, "CoresEnabled2");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_ENTRY, ThreadCount2) == 0x6B, "ThreadCount2");
PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (PROCESSOR_INFO_ENTRY) == 0x6D, "PROCESSOR_INFO_ENTRY is 109 bytes");

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, MaximumSize) == 2, "MaximumSize");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, InstalledSize) == 4, "InstalledSize");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, SupportedSramType) == 6, "SupportedSramType");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, CurrentSramType) == 8, "CurrentSramType");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, Speed) == 10, "Speed");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, ErrorCorrectionType) == 11, "ErrorCorrectionType");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, SystemCacheType) == 12, "SystemCacheType");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CACHE_INFO_ENTRY, Associativity) == 13, "Associativity");
PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (CACHE_INFO_ENTRY) == 14, "CACHE_INFO_ENTRY is 14 bytes");

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_BLOCK, L1Cache) == 0x6D, "L1Cache");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_BLOCK, L2Cache) == 0x7B, "L2Cache");
PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (PROCESSOR_INFO_BLOCK) == 137, "the driver reads 137 bytes");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (PROCESSOR_INFO_BLOCK_L3, L3Cache) == 0x89, "L3Cache");
PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (PROCESSOR_INFO_BLOCK_L3) == 151, "the block with its level-3 entry is 151 bytes");

#endif
