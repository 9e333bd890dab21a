// SPDX-License-Identifier: BSD-2-Clause-Patent
// The test platform: the two firmware drivers the processor SMBIOS driver
// relies on, played by one boot-service driver.
#pragma once

#include "ProcessorInfo.h"

#pragma pack(push, 1)

// What the platform serves: the block the driver reads, and a level-3 entry
// that the driver is expected to leave alone.
struct PLATFORM_PROCESSOR_BLOCK {
  PROCESSOR_INFO_BLOCK Info;
  CACHE_INFO_ENTRY L3Cache;
};

#pragma pack(pop)

static_assert(__builtin_offsetof(PLATFORM_PROCESSOR_BLOCK, L3Cache) == 0x89);

// The example processor, in ExampleProcessor.cpp.
extern const PLATFORM_PROCESSOR_BLOCK ExampleProcessor;

// Which block an image of the platform serves; each image is built for one.
enum class PLATFORM_BLOCK_CASE : UINT8 {
  Example,
  EmptyVersion,       // version area all NUL
  VersionWithoutNul,  // all 77 bytes of the version area are text
  ShortBlock,         // the service reports and serves only 100 bytes
  ZeroedL2,           // the level-2 entry is all zeros
};

extern const PLATFORM_BLOCK_CASE PlatformBlockCase;
extern const CHAR8 PlatformBlockCaseName[];

// Bytes the short block case reports and serves.
constexpr UINTN SHORT_BLOCK_SIZE = 100;

// 77 characters, so the area holds no NUL; a driver that keeps to the area
// publishes the first 76.
inline constexpr CHAR8 FULL_VERSION_AREA_TEXT[] =
    "Example processor whose version text fills every byte of its 77-byte area ##!";
static_assert(sizeof(FULL_VERSION_AREA_TEXT) - 1 == PROCESSOR_VERSION_AREA_SIZE);
