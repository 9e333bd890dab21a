// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stands between the driver and the bench world: every firmware call the
// driver makes is written down, in order, before the world answers it, and
// each record is kept as the driver handed it over (the table stamps its own
// handle into its copy, which would hide what the driver wrote).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FakeWorld.h"

namespace bench::tests {

struct HandedRecord {
  std::vector<uint8_t> Bytes;
  bool WithHandle;   // AddRecordWithHandle rather than AddRecord
  uint16_t Handle;   // AddRecordWithHandle's handle argument; 0 for AddRecord
  bool BufferLive;   // the buffer was an unfreed pool allocation when handed over
  uint16_t OwnHandle() const { return static_cast<uint16_t>(Bytes[2] | Bytes[3] << 8); }
};

// Allocations appear as #n, their index in World::Allocations.
//   LocateProtocol(SMBIOS table) -> EFI_SUCCESS
//   GetInfo(This, 4, 151, &ProcessorInfoBlock -> #0 zeroed)
//   AllocatePool(EfiBootServicesData, 29) -> #2
//   ReserveHandle() -> 0x0042
//   AddRecordWithHandle(0x0042, #2, 29)
//   FreePool(#2)
class CallLog {
 public:
  // Routes the world's boot services, table service and processor
  // information service through the log. The newest log is the one that
  // hears the calls; destroying it hands them back to the one before.
  explicit CallLog(World &W);
  ~CallLog();
  CallLog(const CallLog &) = delete;
  CallLog &operator=(const CallLog &) = delete;

  std::vector<std::string> Calls;
  std::vector<HandedRecord> Handed;  // in add order

  // Runs after the world answered GetInfo call number Call (from 1), so a
  // test can stand in for a service the bench does not model.
  std::function<void(int Call, UINTN *Size, VOID **Block)> AfterGetInfo;
  // Turns the world's LocateProtocol status for the named protocol ("SMBIOS
  // table", "processor info") into another, a warning say.
  std::function<EFI_STATUS(const std::string &Protocol, EFI_STATUS Status)> AfterLocate;

  // Hooks for the thunks.
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  UINT16 ReserveHandle();
  EFI_STATUS AddRecord(VOID *Record, UINT16 Length);
  EFI_STATUS AddRecordWithHandle(UINT16 Handle, VOID *Record, UINT16 Length);
  EFI_STATUS GetInfo(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, VOID **Block);

 private:
  std::string Describe(const VOID *Buffer) const;
  int LiveIndex(const VOID *Buffer) const;
  void Hand(VOID *Record, UINT16 Length, bool WithHandle, UINT16 Handle);

  World &W;
  CallLog *Previous;
  int GetInfoCount = 0;
};

std::string StatusName(EFI_STATUS Status);
std::string Hex16(uint16_t Value);

}  // namespace bench::tests
