// SPDX-License-Identifier: BSD-2-Clause-Patent
// A fake firmware world for running the driver on the host: boot services
// with a poisoned pool and a protocol registry, the SMBIOS table service, the
// processor information service, and CPUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Uefi.h"

#include "Protocol/PlatformSmbiosTable.h"
#include "Protocol/ProcessorInfo.h"

namespace bench {

// Fresh pool memory holds this byte, as real pools are not zeroed.
constexpr uint8_t PoolPoison = 0xA5;

enum class InfoBehaviour {
  Normal,           // reports the length, then fills the caller's buffer
  OwnBlock,         // second call points the caller at the service's own block
  PartialWrite,     // second call writes only the first PartialBytes bytes
  ShortLength,      // reports and writes only ShortLength bytes
  NoLength,         // first call fails without reporting a length
  SecondCallFails,  // second call fails without writing
  InteriorPointer,  // second call writes the block InteriorOffset bytes into the caller's buffer, points
                    // there and reports the block's whole length, which runs past the buffer's end
  FirstCallPointer, // first call also stores the address of the service's own block; the second
                    // fills the caller's buffer
};

const char *BehaviourName(InfoBehaviour Behaviour);
constexpr InfoBehaviour AllBehaviours[] = {InfoBehaviour::Normal,       InfoBehaviour::OwnBlock,
                                           InfoBehaviour::PartialWrite, InfoBehaviour::ShortLength,
                                           InfoBehaviour::NoLength,     InfoBehaviour::SecondCallFails,
                                           InfoBehaviour::InteriorPointer, InfoBehaviour::FirstCallPointer};

struct CpuidRegisters {
  uint32_t Eax, Ebx, Ecx, Edx;
};

// CPUID registers that spell Vendor (12 characters) in EBX, EDX, ECX.
CpuidRegisters VendorRegisters(const char *Vendor, uint32_t Eax = 0);

struct Allocation {
  void *Address;
  EFI_MEMORY_TYPE Type;
  size_t Size;
  bool Freed;
};

struct PublishedRecord {
  std::vector<uint8_t> Bytes;
  uint16_t Handle;   // the handle the table gave it
  bool WithHandle;   // added through AddRecordWithHandle
  uint8_t Type() const { return Bytes.empty() ? 0 : Bytes[0]; }
};

struct GetInfoCall {
  void *This;
  UINTN Selector;
  UINTN SizeIn;
  void *BlockIn;
};

class World {
 public:
  // A rich processor whose every field is distinct, with a level-3 entry.
  static std::vector<uint8_t> RichBlock();
  // Sets the version text at 0x1A (NUL-padded, truncated to the area).
  static void SetVersion(std::vector<uint8_t> &Block, const std::string &Version);

  World();
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // What differs from the default world.
  bool HasSmbiosTable = true;
  bool HasProcessorInfo = true;
  InfoBehaviour Behaviour = InfoBehaviour::Normal;
  std::vector<uint8_t> Block = RichBlock();
  size_t PartialBytes = 0x20;
  size_t ShortLength = 100;
  size_t InteriorOffset = 8;              // below the buffer's length; a later one is cut to its last byte
  int FailAllocation = 0;                 // 1-based AllocatePool call that fails; 0: none
  std::vector<uint16_t> HandlesToReserve;  // ReserveHandle returns these first
  int FailAdd = 0;                        // 1-based add (either kind) the table refuses; 0: none
  EFI_STATUS FailAddStatus = EFI_OUT_OF_RESOURCES;
  // Handles another producer adds a record of its own under as soon as
  // ReserveHandle has handed them out (a reservation the firmware's table
  // knows nothing of); the driver's add under one is then refused with
  // EFI_ALREADY_STARTED, as OVMF's Add refuses a handle in use.
  std::vector<uint16_t> TakenByOthers;
  std::map<uint32_t, CpuidRegisters> Cpuid;

  // Runs the driver's entry point with fresh driver-wide variables.
  EFI_STATUS Run();
  // Runs PublishProcessorRecords alone, with the driver-wide variables set as
  // the entry point sets them once it has found the table service, so tests
  // see the routine's own status.
  EFI_STATUS Publish();

  // What the world saw.
  std::vector<PublishedRecord> Records;  // in add order
  std::vector<Allocation> Allocations;   // in call order
  std::vector<uint16_t> ReservedHandles;
  std::vector<GetInfoCall> GetInfoCalls;
  std::vector<uint32_t> CpuidLeaves;
  std::vector<std::string> Faults;       // bad frees, malformed records, bad handles
  std::vector<EFI_STATUS> AddStatuses;   // what each add returned, in call order
  int AllocateCalls = 0;

  size_t LiveAllocations() const;
  const PublishedRecord *FindRecord(uint16_t Handle) const;
  std::vector<const PublishedRecord *> RecordsOfType(uint8_t Type) const;
  // The records the driver added: the table without the other producer's.
  std::vector<const PublishedRecord *> DriverRecords() const;
  // A pointer to the block the service hands over as its own.
  const uint8_t *OwnBlockAddress() const { return OwnBlock.get(); }

  // The firmware tables the entry point receives.
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  PLATFORM_SMBIOS_TABLE_PROTOCOL SmbiosTable{};
  PROCESSOR_INFO_PROTOCOL ProcessorInfo{};

  // Hooks for the fake services; public so the static thunks reach them.
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer);
  EFI_STATUS FreePool(void *Buffer);
  uint16_t ReserveHandle();
  EFI_STATUS AddRecord(uint16_t Handle, void *Record, uint16_t Length, bool WithHandle);
  EFI_STATUS GetInfo(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, void **BlockOut);
  void ReadCpuid(uint32_t Leaf, uint32_t Subleaf, uint32_t *Eax, uint32_t *Ebx, uint32_t *Ecx,
                 uint32_t *Edx);

 private:
  std::unique_ptr<uint8_t[]> OwnBlock;
  uint16_t NextHandle = 0x0100;
  std::vector<uint16_t> Outstanding;  // reserved, not yet used
};

// The world the fake services act on while World::Run is in progress.
World *CurrentWorld();

}  // namespace bench
