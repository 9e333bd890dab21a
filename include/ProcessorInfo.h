// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's processor information service and the block it hands over.
#pragma once

#include "Uefi.h"

inline constexpr EFI_GUID PROCESSOR_INFO_PROTOCOL_GUID = {
    0xCDC636F9, 0x55BE, 0x4A20, {0x99, 0x2F, 0x38, 0xE8, 0xCC, 0x8F, 0x63, 0x25}};

// The selector that asks for the processor information block.
constexpr UINTN PROCESSOR_INFO_SELECTOR = 4;

struct PROCESSOR_INFO_PROTOCOL;

// Called once with *Size == 0 to learn the block's length, then again to fill
// the buffer at *Block (or to point *Block at a block of the service's own).
typedef EFI_STATUS(EFIAPI *PROCESSOR_INFO_GET_INFO)(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector,
                                                    UINTN *Size, VOID **Block);

struct PROCESSOR_INFO_PROTOCOL {
  VOID *Reserved;
  PROCESSOR_INFO_GET_INFO GetInfo;
};

static_assert(__builtin_offsetof(PROCESSOR_INFO_PROTOCOL, GetInfo) == 8);

#pragma pack(push, 1)

constexpr UINTN PROCESSOR_VERSION_AREA_SIZE = 77;
// The longest version text; the area keeps room for its NUL.
constexpr UINTN PROCESSOR_VERSION_MAX_LENGTH = PROCESSOR_VERSION_AREA_SIZE - 1;

struct PROCESSOR_INFO_ENTRY {
  UINT8 ProcessorType;
  UINT8 ProcessorFamily;
  UINT32 ProcessorIdA;
  UINT32 ProcessorIdB;
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 Speed;
  // The platform's current speed, which the driver does not read, by design:
  // the record's Current Speed takes Speed, the same word as its Max Speed.
  UINT16 CurrentSpeed;
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  UINT8 CoreCount;
  UINT8 CoresEnabled;
  UINT8 ThreadCount;
  UINT16 ProcessorCharacteristics;
  UINT16 ProcessorFamily2;
  CHAR8 Version[PROCESSOR_VERSION_AREA_SIZE];
  UINT16 CoreCount2;
  UINT16 CoresEnabled2;
  UINT16 ThreadCount2;
};

struct CACHE_INFO_ENTRY {
  UINT16 CacheConfiguration;
  UINT16 MaximumSize;
  UINT16 InstalledSize;
  UINT16 SupportedSramType;
  UINT16 CurrentSramType;
  UINT8 Speed;
  UINT8 ErrorCorrectionType;
  UINT8 SystemCacheType;
  UINT8 Associativity;
};

// The part of the block the driver reads. A service may append more (a
// level-3 entry, say); the driver never looks past this.
struct PROCESSOR_INFO_BLOCK {
  PROCESSOR_INFO_ENTRY Processor;
  CACHE_INFO_ENTRY L1Cache;
  CACHE_INFO_ENTRY L2Cache;
};

#pragma pack(pop)

static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorFamily) == 0x01);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorIdA) == 0x02);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorIdB) == 0x06);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, Voltage) == 0x0A);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ExternalClock) == 0x0B);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, Speed) == 0x0D);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, CurrentSpeed) == 0x0F);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, Status) == 0x11);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorUpgrade) == 0x12);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, CoreCount) == 0x13);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, CoresEnabled) == 0x14);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ThreadCount) == 0x15);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorCharacteristics) == 0x16);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorFamily2) == 0x18);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, Version) == 0x1A);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, CoreCount2) == 0x67);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, CoresEnabled2) == 0x69);
static_assert(__builtin_offsetof(PROCESSOR_INFO_ENTRY, ThreadCount2) == 0x6B);
static_assert(sizeof(PROCESSOR_INFO_ENTRY) == 0x6D);

static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, MaximumSize) == 2);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, InstalledSize) == 4);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, SupportedSramType) == 6);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, CurrentSramType) == 8);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, Speed) == 10);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, ErrorCorrectionType) == 11);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, SystemCacheType) == 12);
static_assert(__builtin_offsetof(CACHE_INFO_ENTRY, Associativity) == 13);
static_assert(sizeof(CACHE_INFO_ENTRY) == 14);

static_assert(__builtin_offsetof(PROCESSOR_INFO_BLOCK, L1Cache) == 0x6D);
static_assert(__builtin_offsetof(PROCESSOR_INFO_BLOCK, L2Cache) == 0x7B);
static_assert(sizeof(PROCESSOR_INFO_BLOCK) == 137);
