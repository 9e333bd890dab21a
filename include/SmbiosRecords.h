// SPDX-License-Identifier: BSD-2-Clause-Patent
// The formatted areas of the SMBIOS records this driver publishes. Each
// record buffer is the formatted area followed by its string set.
#pragma once

#include "Uefi.h"

// In a link field: no record. In a record's own Handle: let the service choose.
constexpr UINT16 SMBIOS_HANDLE_NONE = 0xFFFF;
// Zero is special only in a record's own Handle. In a link field it would read as a link to the
// record with handle 0, so an absent cache needs 0xFFFF there.
constexpr UINT16 SMBIOS_HANDLE_ANY = 0;

constexpr UINT8 SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;
constexpr UINT8 SMBIOS_TYPE_CACHE_INFORMATION = 7;

#pragma pack(push, 1)

// Length covers the formatted area only, header included and strings excluded: 48 for the
// processor record, 19 for the cache record. A reader looks for the strings at the record's start
// plus Length, so a wrong value makes it misread what follows.
struct SMBIOS_STRUCTURE {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
};

// SMBIOS 3.0 layout, which carries the 16-bit core and thread counts.
struct SMBIOS_TYPE4_RECORD {
  SMBIOS_STRUCTURE Hdr;
  // A string number, not text: 1 names the first string after the formatted area, 2 the second,
  // and 0 means no string. The numbers must follow the order in which the strings are appended.
  UINT8 SocketDesignation;
  UINT8 ProcessorType;
  UINT8 ProcessorFamily;
  UINT8 ProcessorManufacturer;
  UINT32 ProcessorIdLow;
  UINT32 ProcessorIdHigh;
  UINT8 ProcessorVersion;
  // With bit 7 set, the low seven bits hold ten times the voltage: 1.2 V is 0x80 + 12 = 0x8C.
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 MaxSpeed;
  UINT16 CurrentSpeed;
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  UINT16 L1CacheHandle;
  UINT16 L2CacheHandle;
  UINT16 L3CacheHandle;
  UINT8 SerialNumber;
  UINT8 AssetTag;
  UINT8 PartNumber;
  // A count above 255 does not fit in a byte: it is stored here as 0xFF and in full in CoreCount2,
  // so 300 cores give 0xFF and 0x012C. The enabled-core and thread counts pair up the same way.
  UINT8 CoreCount;
  UINT8 EnabledCoreCount;
  UINT8 ThreadCount;
  UINT16 ProcessorCharacteristics;
  UINT16 ProcessorFamily2;
  UINT16 CoreCount2;
  UINT16 EnabledCoreCount2;
  UINT16 ThreadCount2;
};

// SMBIOS 2.1 layout.
struct SMBIOS_TYPE7_RECORD {
  SMBIOS_STRUCTURE Hdr;
  UINT8 SocketDesignation;
  // From here to the end the fields match CACHE_INFO_ENTRY in order and width, 19 - 5 = 14 bytes.
  UINT16 CacheConfiguration;
  // Bit 15 picks the unit for the other 15 bits, 1 KB when clear and 64 KB when set: 512 KB is
  // 0x0200, and 32 MB is 512 units of 64 KB, 0x8200. InstalledSize uses the same encoding.
  UINT16 MaximumCacheSize;
  UINT16 InstalledSize;
  UINT16 SupportedSramType;
  UINT16 CurrentSramType;
  UINT8 CacheSpeed;
  UINT8 ErrorCorrectionType;
  UINT8 SystemCacheType;
  UINT8 Associativity;
};

#pragma pack(pop)

static_assert(__builtin_offsetof(SMBIOS_STRUCTURE, Handle) == 0x02);

static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, SocketDesignation) == 0x04);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorType) == 0x05);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorFamily) == 0x06);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorManufacturer) == 0x07);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorIdLow) == 0x08);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorIdHigh) == 0x0C);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorVersion) == 0x10);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, Voltage) == 0x11);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ExternalClock) == 0x12);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, MaxSpeed) == 0x14);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, CurrentSpeed) == 0x16);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, Status) == 0x18);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorUpgrade) == 0x19);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, L1CacheHandle) == 0x1A);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, L2CacheHandle) == 0x1C);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, L3CacheHandle) == 0x1E);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, SerialNumber) == 0x20);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, AssetTag) == 0x21);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, PartNumber) == 0x22);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, CoreCount) == 0x23);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, EnabledCoreCount) == 0x24);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ThreadCount) == 0x25);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorCharacteristics) == 0x26);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ProcessorFamily2) == 0x28);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, CoreCount2) == 0x2A);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, EnabledCoreCount2) == 0x2C);
static_assert(__builtin_offsetof(SMBIOS_TYPE4_RECORD, ThreadCount2) == 0x2E);
static_assert(sizeof(SMBIOS_TYPE4_RECORD) == 0x30);

static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, SocketDesignation) == 0x04);
// This odd offset for a 16-bit field holds only under the packing; natural alignment would move it
// to 0x06 and grow the record to 20 bytes.
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, CacheConfiguration) == 0x05);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, MaximumCacheSize) == 0x07);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, InstalledSize) == 0x09);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, SupportedSramType) == 0x0B);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, CurrentSramType) == 0x0D);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, CacheSpeed) == 0x0F);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, ErrorCorrectionType) == 0x10);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, SystemCacheType) == 0x11);
static_assert(__builtin_offsetof(SMBIOS_TYPE7_RECORD, Associativity) == 0x12);
static_assert(sizeof(SMBIOS_TYPE7_RECORD) == 0x13);
