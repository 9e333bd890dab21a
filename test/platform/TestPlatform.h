// SPDX-License-Identifier: BSD-2-Clause-Patent
// The test platform: the two firmware drivers the processor SMBIOS driver
// relies on, played by one boot-service driver.
#pragma once

#include "Uefi.h"

#include "Protocol/ProcessorInfo.h"

// What the platform serves: the block the driver reads, and a level-3 entry
// that the default image leaves alone.
using PLATFORM_PROCESSOR_BLOCK = PROCESSOR_INFO_BLOCK_L3;

static_assert(__builtin_offsetof(PLATFORM_PROCESSOR_BLOCK, L3Cache) == 0x89);

// The example processor, in ExampleProcessor.cpp.
extern const PLATFORM_PROCESSOR_BLOCK &ExampleProcessor;

// Which block an image of the platform serves; each image is built for one.
enum class PLATFORM_BLOCK_CASE : UINT8 {
  Example,
  EmptyVersion,       // version area all NUL
  VersionWithoutNul,  // all 77 bytes of the version area are text
  ShortBlock,         // the service reports and serves only 100 bytes
  ZeroedL2,           // the level-2 entry is all zeros
  Smbios26,           // as VersionWithoutNul, with the firmware's SMBIOS protocol set to version 2.6
  ShortL3,            // the service reports and serves SHORT_L3_BLOCK_SIZE bytes: all but the last of the
                      // level-3 entry
  ZeroedL3,           // the level-3 entry's maximum and installed sizes are 0: no level-3 cache
  File,               // the bytes of a block file compiled in (tools/run --block), whatever they hold
};

extern const PLATFORM_BLOCK_CASE PlatformBlockCase;
extern const CHAR8 PlatformBlockCaseName[];

// The File case's bytes; no bytes in the other cases.
struct PLATFORM_FILE_BLOCK {
  const UINT8 *Bytes;
  UINTN Size;
};

extern const PLATFORM_FILE_BLOCK PlatformFileBlock;

// Bytes the short block case reports and serves.
constexpr UINTN SHORT_BLOCK_SIZE = 100;
constexpr UINTN SHORT_L3_BLOCK_SIZE = sizeof(PLATFORM_PROCESSOR_BLOCK) - 1;

// 77 characters, so the area holds no NUL; a driver that keeps to the area
// publishes the first 76.
inline constexpr CHAR8 FULL_VERSION_AREA_TEXT[] =
    "Example processor whose version text fills every byte of its 77-byte area ##!";
static_assert(sizeof(FULL_VERSION_AREA_TEXT) - 1 == PROCESSOR_VERSION_AREA_SIZE);

// Writes the block a case serves into Block, the example with the case's
// change, and returns the bytes served (the File case's are its file's: the
// example is written for it). Copy (To, From, Size) and Fill (To, Size, Value)
// are the caller's: boot services in the firmware, the C library on the host,
// which writes each case's block as a file for tools/run's warnings.
template <typename COPY, typename FILL>
UINTN CaseBlock(PLATFORM_BLOCK_CASE Case, PLATFORM_PROCESSOR_BLOCK *Block, COPY Copy, FILL Fill) {
  Copy(Block, &ExampleProcessor, sizeof(*Block));
  CHAR8 *Version = Block->Info.Processor.Version;
  switch (Case) {
  case PLATFORM_BLOCK_CASE::EmptyVersion:
    Fill(Version, PROCESSOR_VERSION_AREA_SIZE, 0);
    break;
  case PLATFORM_BLOCK_CASE::VersionWithoutNul:
  case PLATFORM_BLOCK_CASE::Smbios26:
    Copy(Version, FULL_VERSION_AREA_TEXT, PROCESSOR_VERSION_AREA_SIZE);
    break;
  case PLATFORM_BLOCK_CASE::ShortBlock:
    return SHORT_BLOCK_SIZE;
  case PLATFORM_BLOCK_CASE::ZeroedL2:
    Fill(&Block->Info.L2Cache, sizeof(CACHE_INFO_ENTRY), 0);
    break;
  case PLATFORM_BLOCK_CASE::ShortL3:
    return SHORT_L3_BLOCK_SIZE;
  case PLATFORM_BLOCK_CASE::ZeroedL3:
    Block->L3Cache.MaximumSize = 0;
    Block->L3Cache.InstalledSize = 0;
    break;
  case PLATFORM_BLOCK_CASE::Example:
  case PLATFORM_BLOCK_CASE::File:
    break;
  }
  return sizeof(*Block);
}

// The fault controls, a protocol of the test platform's own that a runner
// uses to put one load of the driver under a chosen fault and read back what
// the driver did. Between BeginCase and EndCase the platform hooks the boot
// services' AllocatePool and FreePool and tells the driver's calls apart by
// their return address inside the driver's loaded image.
inline constexpr EFI_GUID PLATFORM_FAULT_CONTROL_PROTOCOL_GUID = {
    0xEE2C29CC, 0xEABA, 0x4F8D, {0x89, 0x6D, 0x0D, 0x1D, 0xDB, 0xFE, 0x30, 0x06}};

// How the processor information service behaves during a case.
enum class PLATFORM_INFO_BEHAVIOUR : UINT8 {
  Normal,           // reports the length, then fills the caller's buffer
  SizeQueryFails,   // fails without reporting a length, on every call that asks for one
  SizeZero,         // reports a length of 0, on every call that asks for one
  SecondCallFails,  // reports the length, then fails without writing
  ShortSize,        // reports and fills only SHORT_BLOCK_SIZE bytes
  OwnBlock,         // reports the length, then points *Block at a block of its own
  NullBlock,        // reports the length, then sets *Block to null and succeeds
  InteriorBlock,    // reports the length, then writes the block INTERIOR_BLOCK_OFFSET bytes into the
                    // caller's buffer, points *Block there and reports the whole length, past the buffer's end
  FirstCallPointer, // the size query also points *Block at the service's own block; then as Normal
};

inline constexpr const CHAR8 *PLATFORM_INFO_BEHAVIOUR_NAMES[] = {
    "Normal",   "SizeQueryFails", "SizeZero",        "SecondCallFails", "ShortSize",
    "OwnBlock", "NullBlock",      "InteriorBlock",   "FirstCallPointer"};
constexpr UINT8 PLATFORM_INFO_BEHAVIOUR_COUNT = sizeof(PLATFORM_INFO_BEHAVIOUR_NAMES) / sizeof(const CHAR8 *);

// Leaves 143 of the example block's 151 bytes in the buffer: more than the
// driver reads.
constexpr UINTN INTERIOR_BLOCK_OFFSET = 8;

struct PLATFORM_FAULT_CASE {
  PLATFORM_INFO_BEHAVIOUR Behaviour;
  UINT32 FailAllocation;  // the driver's n-th AllocatePool call fails, from 1; 0: none
  const VOID *ImageBase;  // the driver's loaded image
  UINT64 ImageSize;
  // No handle is free: the firmware's EFI_SMBIOS_PROTOCOL.GetNext lists, after
  // its structures, one under every handle from 0x0001 to 0xFEFE.
  BOOLEAN ExhaustHandles;
  // Another producer adds a structure through the firmware's EFI_SMBIOS_PROTOCOL,
  // with a handle of the firmware's choice, right after each ReserveHandle.
  BOOLEAN InterposeProducer;
  // The driver's n-th add (either kind) is refused, from 1; 0: none.
  UINT32 RefuseAdd;
};

// One AllocatePool call of the driver and what became of its buffer.
struct PLATFORM_POOL_CALL {
  EFI_MEMORY_TYPE Type;
  UINTN Size;
  EFI_STATUS Status;
  VOID *Buffer;
  BOOLEAN Freed;
};

// One record the table service took during the case.
struct PLATFORM_ADDED_RECORD {
  UINT16 Handle;
  UINT16 Length;
  EFI_STATUS Status;
  UINT8 Bytes[256];  // the first bytes of the record as handed over
};

constexpr UINTN PLATFORM_MAX_POOL_CALLS = 8;
constexpr UINTN PLATFORM_MAX_ADDED_RECORDS = 4;

struct PLATFORM_FAULT_REPORT {
  UINTN PoolCallCount;  // may exceed the calls kept
  PLATFORM_POOL_CALL PoolCalls[PLATFORM_MAX_POOL_CALLS];
  UINTN RecordCount;
  PLATFORM_ADDED_RECORD Records[PLATFORM_MAX_ADDED_RECORDS];
  UINTN ServiceBlockFrees;   // FreePool calls on the service's own block (refused)
  UINTN StrayFrees;          // FreePool calls on a buffer the driver did not get in this case (refused)
  UINTN GetInfoCalls;
  UINTN UnusedReservations;  // handles the driver reserved and never added under
  UINTN ExhaustedHandles;    // the handles GetNext listed beyond the firmware's structures, for ExhaustHandles
  UINTN InterposedCount;     // structures the other producer added, for InterposeProducer
  UINT16 Interposed[PLATFORM_MAX_ADDED_RECORDS];  // their handles
  // Pointer-sized words of the driver's loaded image, once its entry point
  // has returned, that point into a buffer it released, or at the service's
  // own block.
  UINTN PointersToReleased;
  UINTN PointersToServiceBlock;
};

struct PLATFORM_FAULT_CONTROL_PROTOCOL {
  EFI_STATUS(EFIAPI *BeginCase)(const PLATFORM_FAULT_CASE *Case);
  // Removes the hooks and hands over what the case saw.
  EFI_STATUS(EFIAPI *EndCase)(PLATFORM_FAULT_REPORT *Report);
};
