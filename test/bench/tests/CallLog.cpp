// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "CallLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/Driver.h"

namespace bench::tests {
namespace {

// The firmware function pointers carry no context argument, so the thunks find their log here.
// They dereference it unchecked: some log must be alive whenever a world's tables are called.
CallLog *Active = nullptr;

EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Active->LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return Active->AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolThunk(VOID *Buffer) { return Active->FreePool(Buffer); }
UINT16 EFIAPI ReserveHandleThunk() { return Active->ReserveHandle(); }
EFI_STATUS EFIAPI AddRecordThunk(VOID *Record, UINT16 Length) { return Active->AddRecord(Record, Length); }
EFI_STATUS EFIAPI AddRecordWithHandleThunk(UINT16 Handle, VOID *Record, UINT16 Length) {
  return Active->AddRecordWithHandle(Handle, Record, Length);
}
EFI_STATUS EFIAPI GetInfoThunk(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, VOID **Block) {
  return Active->GetInfo(This, Selector, Size, Block);
}

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  switch (Type) {
    case EfiBootServicesData: return "EfiBootServicesData";
    case EfiRuntimeServicesData: return "EfiRuntimeServicesData";
    default: return "memory type " + std::to_string(Type);
  }
}

}  // namespace

// A status without a case, such as a warning, falls through to its hexadecimal value: 2 gives
// "status 0x2". Even a 64-bit value takes only 26 characters with its NUL, so Text holds it.
std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_BAD_BUFFER_SIZE: return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
  }
  char Text[32];
  std::snprintf(Text, sizeof Text, "status 0x%llX", static_cast<unsigned long long>(Status));
  return Text;
}

std::string Hex16(uint16_t Value) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "0x%04X", Value);
  return Text;
}

// Previous takes the old Active before the body replaces it; that saved pointer is what makes
// nesting work. While two logs live, calls through either world's tables reach the newer log and
// are answered by its world.
CallLog::CallLog(World &World) : W(World), Previous(Active) {
  Active = this;
  W.BootServices.LocateProtocol = LocateProtocolThunk;
  W.BootServices.AllocatePool = AllocatePoolThunk;
  W.BootServices.FreePool = FreePoolThunk;
  W.SmbiosTable.ReserveHandle = ReserveHandleThunk;
  W.SmbiosTable.AddRecord = AddRecordThunk;
  W.SmbiosTable.AddRecordWithHandle = AddRecordWithHandleThunk;
  W.ProcessorInfo.GetInfo = GetInfoThunk;
}

// Logs nest: a test may watch a second world for a moment.
CallLog::~CallLog() {
  // Only Active goes back; the world's tables keep pointing at the thunks. A log that is not the
  // newest leaves Active alone, so logs should be destroyed in reverse order of creation.
  if (Active == this) Active = Previous;
}

// Pool addresses come back after a free, so only a live allocation counts.
int CallLog::LiveIndex(const VOID *Buffer) const {
  // The search runs from the newest allocation back and matches start addresses only, so a pointer
  // into the middle of a buffer gives -1. If #0 was freed and #3 now lives at the same address,
  // the answer is 3.
  for (size_t I = W.Allocations.size(); I-- > 0;) {
    if (W.Allocations[I].Address == Buffer && !W.Allocations[I].Freed) return static_cast<int>(I);
  }
  return -1;
}

std::string CallLog::Describe(const VOID *Buffer) const {
  if (Buffer == nullptr) return "null";
  int Index = LiveIndex(Buffer);
  if (Index >= 0) return "#" + std::to_string(Index);
  // Tested after the live allocations, so a pool buffer is named by its number first.
  if (Buffer == W.OwnBlockAddress()) return "service's block";
  return "foreign memory";
}

EFI_STATUS CallLog::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  std::string Name = "unknown protocol";
  if (Protocol != nullptr && std::memcmp(Protocol, &PlatformSmbiosTableProtocolGuid, sizeof(EFI_GUID)) == 0) {
    Name = "SMBIOS table";
  } else if (Protocol != nullptr && std::memcmp(Protocol, &ProcessorInfoProtocolGuid, sizeof(EFI_GUID)) == 0) {
    Name = "processor info";
  }
  EFI_STATUS Status = W.LocateProtocol(Protocol, Registration, Interface);
  // The hook runs before the line is written, so the log shows the status the driver really
  // receives, not the one the world gave.
  if (AfterLocate) Status = AfterLocate(Name, Status);
  Calls.push_back("LocateProtocol(" + Name + ") -> " + StatusName(Status));
  return Status;
}

EFI_STATUS CallLog::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = W.AllocatePool(Type, Size, Buffer);
  std::string Call = "AllocatePool(" + MemoryTypeName(Type) + ", " + std::to_string(Size) + ") -> ";
  // The world must answer first, since a new buffer has no index until then. On failure *Buffer is
  // not read, as it need not hold anything meaningful.
  Calls.push_back(Call + (EFI_ERROR(Status) ? StatusName(Status) : Describe(*Buffer)));
  return Status;
}

EFI_STATUS CallLog::FreePool(VOID *Buffer) {
  // Described before the world frees it: afterwards LiveIndex would no longer find the buffer and
  // the line would lose its number.
  Calls.push_back("FreePool(" + Describe(Buffer) + ")");
  return W.FreePool(Buffer);
}

UINT16 CallLog::ReserveHandle() {
  UINT16 Handle = W.ReserveHandle();
  Calls.push_back("ReserveHandle() -> " + Hex16(Handle));
  return Handle;
}

// Copies Length bytes at once, so the record stays readable after the driver frees or reuses its
// buffer. Record must be readable for that whole length. Whether the buffer is live is also
// settled now, before any later free.
void CallLog::Hand(VOID *Record, UINT16 Length, bool WithHandle, UINT16 Handle) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Record);
  Handed.push_back(HandedRecord{std::vector<uint8_t>(Bytes, Bytes + Length), WithHandle, Handle,
                                LiveIndex(Record) >= 0});
}

EFI_STATUS CallLog::AddRecord(VOID *Record, UINT16 Length) {
  Calls.push_back("AddRecord(" + Describe(Record) + ", " + std::to_string(Length) + ")");
  Hand(Record, Length, false, 0);
  return W.AddRecord(0, Record, Length, false);
}

EFI_STATUS CallLog::AddRecordWithHandle(UINT16 Handle, VOID *Record, UINT16 Length) {
  Calls.push_back("AddRecordWithHandle(" + Hex16(Handle) + ", " + Describe(Record) + ", " +
                  std::to_string(Length) + ")");
  Hand(Record, Length, true, Handle);
  return W.AddRecord(Handle, Record, Length, true);
}

EFI_STATUS CallLog::GetInfo(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, VOID **Block) {
  // The line is built before the world answers, because *Size and *Block are in-out: it must show
  // what the driver passed in, not what came back.
  std::string Call = std::string("GetInfo(") + (This == &W.ProcessorInfo ? "This" : "other This") + ", " +
                     std::to_string(Selector) + ", " + (Size ? std::to_string(*Size) : "no size") + ", ";
  if (Block == nullptr) {
    Call += "no block pointer";
  } else {
    Call += (Block == reinterpret_cast<VOID **>(&ProcessorInfoBlock) ? "&ProcessorInfoBlock -> "
                                                                     : "other pointer -> ") +
            Describe(*Block);
    int Index = LiveIndex(*Block);
    if (Index >= 0) {
      const Allocation &A = W.Allocations[Index];
      const uint8_t *Bytes = static_cast<const uint8_t *>(A.Address);
      // Looks at the whole allocation, not just the *Size bytes the driver claims, so one leftover
      // byte anywhere in the buffer drops the word "zeroed".
      if (std::all_of(Bytes, Bytes + A.Size, [](uint8_t B) { return B == 0; })) Call += " zeroed";
    }
  }
  Calls.push_back(Call + ")");
  EFI_STATUS Status = W.GetInfo(This, Selector, Size, Block);
  // Counted before the hook runs, so the first call is number 1. The hook can change *Size and
  // *Block for the driver, but neither the status returned nor the line already logged.
  ++GetInfoCount;
  if (AfterGetInfo) AfterGetInfo(GetInfoCount, Size, Block);
  return Status;
}

}  // namespace bench::tests
