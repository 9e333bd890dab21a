// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FakeWorld.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SmbiosCheck.h"
#include "driver/Driver.h"

namespace bench {
namespace {

// Plays the firmware for the driver under test: pool, protocol lookup, SMBIOS table, processor
// information and CPUID. The firmware entry points carry no bench context, so static thunks
// forward to the world in Current, which Run and Publish set before any driver code executes. The
// constructor wires those thunks into the tables the driver receives. Each service logs its calls
// in the world's vectors, and some of those logs also decide behaviour, such as which add fails or
// which GetInfo call is the first. Misuse by the driver goes into Faults instead of stopping the
// run, so a test can inspect it afterwards.
World *Current = nullptr;

bool SameGuid(const EFI_GUID *A, const EFI_GUID &B) { return std::memcmp(A, &B, sizeof B) == 0; }

EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Current->LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return Current->AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolThunk(VOID *Buffer) { return Current->FreePool(Buffer); }
// memmove, because UEFI's CopyMem has to cope with overlapping buffers.
VOID EFIAPI CopyMemThunk(VOID *Destination, const VOID *Source, UINTN Length) {
  std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMemThunk(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }
UINT16 EFIAPI ReserveHandleThunk() { return Current->ReserveHandle(); }
// The 0 is only a placeholder: without a given handle, World::AddRecord picks one itself.
EFI_STATUS EFIAPI AddRecordThunk(VOID *Record, UINT16 Length) {
  return Current->AddRecord(0, Record, Length, false);
}
EFI_STATUS EFIAPI AddRecordWithHandleThunk(UINT16 Handle, VOID *Record, UINT16 Length) {
  return Current->AddRecord(Handle, Record, Length, true);
}
EFI_STATUS EFIAPI GetInfoThunk(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, VOID **Block) {
  return Current->GetInfo(This, Selector, Size, Block);
}

void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = V & 0xFF;
  B[At + 1] = V >> 8;
}
// Least significant byte first: 0x178BFBFF is stored as FF FB 8B 17.
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) B[At + I] = (V >> (8 * I)) & 0xFF;
}

}  // namespace

World *CurrentWorld() { return Current; }

const char *BehaviourName(InfoBehaviour Behaviour) {
  switch (Behaviour) {
    case InfoBehaviour::Normal: return "Normal";
    case InfoBehaviour::OwnBlock: return "OwnBlock";
    case InfoBehaviour::PartialWrite: return "PartialWrite";
    case InfoBehaviour::ShortLength: return "ShortLength";
    case InfoBehaviour::NoLength: return "NoLength";
    case InfoBehaviour::SecondCallFails: return "SecondCallFails";
    case InfoBehaviour::InteriorPointer: return "InteriorPointer";
    case InfoBehaviour::FirstCallPointer: return "FirstCallPointer";
  }
  return "?";
}

CpuidRegisters VendorRegisters(const char *Vendor, uint32_t Eax) {
  uint32_t R[3] = {};
  // A shorter name leaves zero bytes at the end and a longer one is cut to 12.
  std::memcpy(R, Vendor, std::min<size_t>(12, std::strlen(Vendor)));
  // The text runs EBX, EDX, ECX but the struct lists Ecx before Edx, hence R[2] ahead of R[1].
  // "AuthenticAMD" puts "Auth" in EBX, "enti" in EDX and "cAMD" in ECX.
  return CpuidRegisters{Eax, R[0], R[2], R[1]};
}

std::vector<uint8_t> World::RichBlock() {
  // 0x97 bytes end exactly after the third cache entry: 0x6D + 3 * 14 = 0x97.
  std::vector<uint8_t> B(0x97, 0);
  B[0x00] = 0x03;              // central processor
  B[0x01] = 0x6B;              // family
  Put32(B, 0x02, 0x178BFBFF);  // identification dword A
  Put32(B, 0x06, 0x00A20F12);  // identification dword B
  B[0x0A] = 0x8C;              // voltage
  Put16(B, 0x0B, 100);         // external clock
  Put16(B, 0x0D, 3600);        // speed
  Put16(B, 0x0F, 2800);        // not read: differs from the speed on purpose
  B[0x11] = 0x41;              // status
  B[0x12] = 0x3E;              // upgrade
  B[0x13] = 8;                 // cores
  B[0x14] = 7;                 // enabled
  B[0x15] = 16;                // threads
  Put16(B, 0x16, 0x00FC);      // characteristics
  Put16(B, 0x18, 0x0107);      // family 2
  SetVersion(B, "Example Eight-Core Processor @ 3.60GHz");
  Put16(B, 0x67, 0x0108);      // core count 2
  Put16(B, 0x69, 0x0107);      // enabled 2
  Put16(B, 0x6B, 0x0110);      // thread count 2
  const uint16_t Caches[3][5] = {{0x0180, 0x0200, 0x0201, 0x0020, 0x0021},
                                 {0x0181, 0x1000, 0x1001, 0x0040, 0x0041},
                                 {0x0182, 0x8000, 0x8001, 0x0080, 0x0081}};
  for (int Level = 0; Level < 3; Level++) {
    size_t At = 0x6D + 14 * Level;
    // Five words take the entry's first 10 bytes and the four single bytes below take the rest of
    // its 14.
    for (int Word = 0; Word < 5; Word++) Put16(B, At + 2 * Word, Caches[Level][Word]);
    // Speed, error correction, system cache type, associativity: distinct
    // from each other and from level to level, and all within the standard.
    const uint8_t Bytes[3][4] = {{1, 4, 4, 7}, {2, 5, 5, 8}, {3, 6, 5, 9}};
    for (int Byte = 0; Byte < 4; Byte++) B[At + 10 + Byte] = Bytes[Level][Byte];
  }
  return B;
}

void World::SetVersion(std::vector<uint8_t> &Block, const std::string &Version) {
  // Clearing the whole area first keeps the tail of a longer, earlier text from showing. The area
  // is 0x67 - 0x1A = 77 bytes, so a text of 77 or more characters fills it and leaves no NUL.
  std::fill(Block.begin() + 0x1A, Block.begin() + 0x67, 0);
  std::copy_n(Version.begin(), std::min<size_t>(Version.size(), 77), Block.begin() + 0x1A);
}

// The system table points at this object's own BootServices member, so a world must stay where it
// was built; its copy operations are deleted.
World::World() {
  BootServices.AllocatePool = AllocatePoolThunk;
  BootServices.FreePool = FreePoolThunk;
  BootServices.LocateProtocol = LocateProtocolThunk;
  BootServices.CopyMem = CopyMemThunk;
  BootServices.SetMem = SetMemThunk;
  SystemTable.BootServices = &BootServices;
  // Not the address of a real table: the bench only passes this pointer along and must not
  // dereference it.
  SystemTable.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES *>(0x5AFE0000);
  SmbiosTable.ReserveHandle = ReserveHandleThunk;
  SmbiosTable.AddRecord = AddRecordThunk;
  SmbiosTable.AddRecordWithHandle = AddRecordWithHandleThunk;
  ProcessorInfo.GetInfo = GetInfoThunk;
  // Both leaves name the vendor, so the driver stops at this one. A test that blanks this entry
  // makes it go on to leaf 0.
  Cpuid[0x80000000] = VendorRegisters("AuthenticAMD", 0x80000008);
  Cpuid[0] = VendorRegisters("AuthenticAMD", 0x10);
}

World::~World() {
  for (Allocation &A : Allocations) {
    // Releases what the driver left allocated; entries already freed stay in the list and must not
    // be freed twice.
    if (!A.Freed) std::free(A.Address);
  }
  // Another world may have become current since, and its pointer must survive this one's end.
  if (Current == this) Current = nullptr;
}

static const EFI_HANDLE ImageHandle = reinterpret_cast<EFI_HANDLE>(0x1A6E);

EFI_STATUS World::Run() {
  Current = this;
  // The driver's variables are global and outlive a world, so values from an earlier run are
  // cleared here. The leading :: below picks the driver's variable over the member of the same
  // name.
  DriverImageHandle = nullptr;
  DriverSystemTable = nullptr;
  ::BootServices = nullptr;
  RuntimeServices = nullptr;
  ::SmbiosTable = nullptr;
  ProcessorInfoBlock = nullptr;
  return DriverEntryPoint(ImageHandle, &SystemTable);
}

EFI_STATUS World::Publish() {
  Current = this;
  DriverImageHandle = ImageHandle;
  DriverSystemTable = &SystemTable;
  ::BootServices = &BootServices;
  RuntimeServices = SystemTable.RuntimeServices;
  ::SmbiosTable = &SmbiosTable;
  ProcessorInfoBlock = nullptr;
  return PublishProcessorRecords();
}

size_t World::LiveAllocations() const {
  return std::count_if(Allocations.begin(), Allocations.end(), [](const Allocation &A) { return !A.Freed; });
}

// The result points into Records and holds only until the next record is added, which may move the
// vector's storage.
const PublishedRecord *World::FindRecord(uint16_t Handle) const {
  for (const PublishedRecord &R : Records) {
    if (R.Handle == Handle) return &R;
  }
  return nullptr;
}

// The other producer's records are OEM type 0x80 with no strings.
constexpr uint8_t OtherProducerType = 0x80;

std::vector<const PublishedRecord *> World::DriverRecords() const {
  std::vector<const PublishedRecord *> Found;
  for (const PublishedRecord &R : Records) {
    if (R.Type() != OtherProducerType) Found.push_back(&R);
  }
  return Found;
}

std::vector<const PublishedRecord *> World::RecordsOfType(uint8_t Type) const {
  std::vector<const PublishedRecord *> Found;
  for (const PublishedRecord &R : Records) {
    if (R.Type() == Type) Found.push_back(&R);
  }
  return Found;
}

EFI_STATUS World::LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  if (Registration != nullptr) Faults.push_back("LocateProtocol with a registration");
  // With its flag off, a known protocol falls through to EFI_NOT_FOUND like an unknown one.
  if (SameGuid(Protocol, PlatformSmbiosTableProtocolGuid) && HasSmbiosTable) {
    *Interface = &SmbiosTable;
    return EFI_SUCCESS;
  }
  if (SameGuid(Protocol, ProcessorInfoProtocolGuid) && HasProcessorInfo) {
    *Interface = &ProcessorInfo;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS World::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Counting before comparing makes the number 1-based, so 0 never matches. The failed call counts
  // too, and later ones succeed again.
  if (++AllocateCalls == FailAllocation) return EFI_OUT_OF_RESOURCES;
  // Exactly the size asked for, so the sanitizer sees any overrun.
  void *Memory = std::malloc(Size == 0 ? 0 : Size);
  // malloc may return null for zero bytes; one byte gives such a request an address of its own.
  if (Memory == nullptr) Memory = std::malloc(1);
  std::memset(Memory, PoolPoison, Size);
  Allocations.push_back(Allocation{Memory, Type, Size, false});
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS World::FreePool(void *Buffer) {
  // The null test matters because OwnBlock is itself null until the service has handed out a
  // block.
  if (Buffer != nullptr && Buffer == OwnBlock.get()) {
    Faults.push_back("FreePool of the service's own block");
    return EFI_INVALID_PARAMETER;
  }
  for (Allocation &A : Allocations) {
    // malloc can reuse an address after a free, so a freed entry with the same address is passed
    // over in favour of the live one.
    if (A.Address == Buffer && !A.Freed) {
      A.Freed = true;
      std::free(Buffer);
      return EFI_SUCCESS;
    }
  }
  Faults.push_back("FreePool of memory that is not live");
  return EFI_INVALID_PARAMETER;
}

uint16_t World::ReserveHandle() {
  uint16_t Handle;
  // The number of handles reserved so far indexes the scripted list, whose values are handed out
  // unchecked. Once it is used up, handles count up from NextHandle, skipping those in the table
  // or still reserved.
  if (ReservedHandles.size() < HandlesToReserve.size()) {
    Handle = HandlesToReserve[ReservedHandles.size()];
  } else {
    while (FindRecord(NextHandle) != nullptr ||
           std::find(Outstanding.begin(), Outstanding.end(), NextHandle) != Outstanding.end()) {
      NextHandle++;
    }
    Handle = NextHandle++;
  }
  // ReservedHandles is the full history, while Outstanding loses a handle once a record is added
  // under it.
  ReservedHandles.push_back(Handle);
  Outstanding.push_back(Handle);
  if (std::find(TakenByOthers.begin(), TakenByOthers.end(), Handle) != TakenByOthers.end()) {
    // The smallest whole structure: a four-byte header and a double NUL. Handle 0x0100 gives 80 04
    // 00 01 00 00.
    Records.push_back(PublishedRecord{{OtherProducerType, 4, static_cast<uint8_t>(Handle & 0xFF),
                                       static_cast<uint8_t>(Handle >> 8), 0, 0},
                                      Handle, true});
  }
  return Handle;
}

EFI_STATUS World::AddRecord(uint16_t Handle, void *Record, uint16_t Length, bool WithHandle) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Record);
  // The bytes are checked before the status is chosen, so a malformed record is reported even when
  // its add is refused.
  for (const std::string &Problem : StructureProblems(Bytes, Length)) {
    Faults.push_back("malformed record: " + Problem);
  }
  uint16_t OwnHandle = Length >= 4 ? static_cast<uint16_t>(Bytes[2] | Bytes[3] << 8) : 0;
  // A refused record leaves the table as it was; its reservation stays. A
  // warning adds the record all the same.
  EFI_STATUS Status = static_cast<int>(AddStatuses.size()) + 1 == FailAdd ? FailAddStatus : EFI_SUCCESS;
  if (WithHandle && std::find(TakenByOthers.begin(), TakenByOthers.end(), Handle) != TakenByOthers.end()) {
    Status = EFI_ALREADY_STARTED;
  }
  // Refused adds are logged too, which keeps FailAdd counting calls: with FailAdd 2, the second
  // call finds one entry here and fails.
  AddStatuses.push_back(Status);
  // The high bit by hand: EFI_ERROR's inlined code would count as the
  // driver's in benchmarks/instructions.
  if ((Status & 0x8000000000000000ULL) != 0) return Status;
  if (WithHandle) {
    auto It = std::find(Outstanding.begin(), Outstanding.end(), Handle);
    if (It == Outstanding.end()) {
      Faults.push_back("AddRecordWithHandle under a handle that was not reserved");
    } else {
      Outstanding.erase(It);
    }
    if (OwnHandle != Handle) Faults.push_back("record's Handle field differs from its handle");
  } else {
    // A caller that leaves the choice to the table must pass a zero Handle field; the chosen
    // handle is written into the table's copy below, not into the caller's buffer.
    if (OwnHandle != 0) Faults.push_back("AddRecord with a nonzero Handle field");
    while (FindRecord(NextHandle) != nullptr ||
           std::find(Outstanding.begin(), Outstanding.end(), NextHandle) != Outstanding.end()) {
      NextHandle++;
    }
    Handle = NextHandle++;
  }
  if (FindRecord(Handle) != nullptr) Faults.push_back("two records under one handle");
  Records.push_back(PublishedRecord{std::vector<uint8_t>(Bytes, Bytes + Length), Handle, WithHandle});
  // The table holds its own copy, with its handle in the record.
  if (Length >= 4) {
    Records.back().Bytes[2] = Handle & 0xFF;
    Records.back().Bytes[3] = Handle >> 8;
  }
  return Status;
}

EFI_STATUS World::GetInfo(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, void **BlockOut) {
  // The inputs are captured before anything is written back through Size or BlockOut.
  GetInfoCall Call{This, Selector, Size != nullptr ? *Size : 0, BlockOut != nullptr ? *BlockOut : nullptr};
  GetInfoCalls.push_back(Call);
  if (This != &ProcessorInfo || Size == nullptr || BlockOut == nullptr) return EFI_INVALID_PARAMETER;

  size_t Served = Behaviour == InfoBehaviour::ShortLength ? std::min(ShortLength, Block.size()) : Block.size();
  // The log decides which call is first and is not cleared between runs, so each run of the
  // exchange needs a fresh world.
  bool First = GetInfoCalls.size() == 1;
  auto ServeOwnBlock = [this] {
    // Serving again replaces the earlier copy and frees it, so pointers to that one end here.
    OwnBlock = std::make_unique<uint8_t[]>(Block.size());
    std::copy(Block.begin(), Block.end(), OwnBlock.get());
    return OwnBlock.get();
  };
  if (First) {
    if (Behaviour == InfoBehaviour::NoLength) return EFI_DEVICE_ERROR;
    if (Behaviour == InfoBehaviour::FirstCallPointer) *BlockOut = ServeOwnBlock();
    *Size = Served;
    // The first call is always a size query, whatever size and buffer the caller passed.
    return EFI_BUFFER_TOO_SMALL;
  }
  switch (Behaviour) {
    case InfoBehaviour::SecondCallFails:
      return EFI_DEVICE_ERROR;
    case InfoBehaviour::OwnBlock:
      *BlockOut = ServeOwnBlock();
      *Size = Block.size();
      return EFI_SUCCESS;
    default:
      break;
  }
  if (*BlockOut == nullptr) return EFI_INVALID_PARAMETER;
  if (*Size < Served) {
    *Size = Served;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Behaviour == InfoBehaviour::InteriorPointer) {
    // With 151 bytes served and offset 8, 143 bytes fit before the buffer's end although Size
    // still says 151. The cut to Served - 1 leaves at least one byte to copy, and the zero case
    // keeps that subtraction from wrapping.
    size_t Offset = Served == 0 ? 0 : std::min(InteriorOffset, Served - 1);
    uint8_t *Inside = static_cast<uint8_t *>(*BlockOut) + Offset;
    std::copy_n(Block.begin(), Served - Offset, Inside);
    *BlockOut = Inside;
    *Size = Served;
    return EFI_SUCCESS;
  }
  // PartialWrite still reports the full length: by default 32 of 151 bytes are written and the
  // rest keep what the buffer held before.
  size_t Written = Behaviour == InfoBehaviour::PartialWrite ? std::min(PartialBytes, Served) : Served;
  std::copy_n(Block.begin(), Written, static_cast<uint8_t *>(*BlockOut));
  *Size = Served;
  return EFI_SUCCESS;
}

void World::ReadCpuid(uint32_t Leaf, uint32_t Subleaf, uint32_t *Eax, uint32_t *Ebx, uint32_t *Ecx,
                      uint32_t *Edx) {
  if (Subleaf != 0) Faults.push_back("CPUID with a nonzero sub-leaf");
  CpuidLeaves.push_back(Leaf);
  auto It = Cpuid.find(Leaf);
  // A leaf missing from the map answers zero in every register, which the driver reads as an empty
  // vendor.
  CpuidRegisters R = It != Cpuid.end() ? It->second : CpuidRegisters{};
  if (Eax) *Eax = R.Eax;
  if (Ebx) *Ebx = R.Ebx;
  *Ecx = R.Ecx;
  if (Edx) *Edx = R.Edx;
}

}  // namespace bench
