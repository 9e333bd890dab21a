// SPDX-License-Identifier: BSD-2-Clause-Patent
// Runs the driver's entry point in a fake firmware world that one fuzz input
// describes, and aborts when anything malformed reaches the table.
//
// Input layout (little-endian; make_corpus.py writes the same layout):
//   0       flags: bit 0 no table service, bit 1 no processor information service,
//           bit 2 scripted: the first call also stores a pointer to a block of its own
//   1       service mode, mod 9: the bench's eight behaviours, then 8 = scripted
//   2       1-based allocation that fails, mod 8 (0: none)
//   3       scripted second call, mod 5: 0 fill, 1 own block, 2 null block, 3 fail,
//           4 fill from the offset at 13 and point there
//   4..5    length A: ShortLength; scripted: length reported by the first call
//   6..7    length B: PartialBytes; scripted: length reported by the second call
//           and size of the service's own block
//   8..11   two handles ReserveHandle hands out first
//   12      how many of them, mod 3
//   13      offset into the caller's buffer: InteriorOffset; scripted: for mode 4
//           (either way cut to the buffer's last byte)
//   14      the add (either kind) the table refuses, mod 5 (0: none)
//   15      unused
//   16..27  CPUID leaf 0x80000000: EBX, EDX, ECX
//   28..39  CPUID leaf 0: EBX, EDX, ECX
//   40..    the processor information block's bytes (World::Block)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExpectedRecords.h"
#include "FakeWorld.h"
#include "SmbiosCheck.h"
#include "driver/Driver.h"

namespace {

using bench::ExpectedCacheRecord;
using bench::ExpectedProcessorRecord;
using bench::InfoBehaviour;
using bench::World;
using Bytes = std::vector<uint8_t>;

constexpr size_t HeaderSize = 40;
// Keeps a pathological reported length from turning each run into a large
// memset; far beyond anything the driver reads.
constexpr uint16_t LengthLimit = 1024;

enum class Script { Fill, OwnBlock, NullBlock, Fail, Interior };

struct FuzzCase {
  bool HasTable = true;
  bool HasInfo = true;
  bool Scripted = false;
  bool FirstCallPointer = false;
  InfoBehaviour Behaviour = InfoBehaviour::Normal;
  Script Second = Script::Fill;
  int FailAllocation = 0;
  int FailAdd = 0;
  uint16_t LengthA = 0;
  uint16_t LengthB = 0;
  uint8_t Offset = 0;
  std::vector<uint16_t> Handles;
  uint8_t ExtendedVendor[12] = {};
  uint8_t BasicVendor[12] = {};
  Bytes Block;
};

uint16_t Get16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
uint32_t Get32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0] | P[1] << 8 | P[2] << 16) | static_cast<uint32_t>(P[3]) << 24;
}

[[noreturn]] void Violation(const std::string &What) {
  std::fprintf(stderr, "publish_fuzzer invariant violated: %s\n", What.c_str());
  std::abort();
}

// The message is built only when the invariant fails; runs must stay cheap.
#define REQUIRE(Holds, What)     \
  do {                             \
    if (!(Holds)) Violation(What); \
  } while (0)

FuzzCase Parse(const uint8_t *Data, size_t Size) {
  uint8_t H[HeaderSize] = {};
  std::memcpy(H, Data, std::min(Size, HeaderSize));
  FuzzCase C;
  C.HasTable = (H[0] & 1) == 0;
  C.HasInfo = (H[0] & 2) == 0;
  constexpr unsigned Behaviours = sizeof(bench::AllBehaviours) / sizeof(bench::AllBehaviours[0]);
  unsigned Mode = H[1] % (Behaviours + 1);
  C.Scripted = Mode == Behaviours;
  if (!C.Scripted) C.Behaviour = bench::AllBehaviours[Mode];
  C.FirstCallPointer = C.Scripted && (H[0] & 4) != 0;
  C.FailAllocation = H[2] % 8;
  C.Second = static_cast<Script>(H[3] % 5);
  C.LengthA = Get16(H + 4) % LengthLimit;
  C.LengthB = Get16(H + 6) % LengthLimit;
  C.Offset = H[13];
  C.FailAdd = H[14] % 5;
  // A sound table service hands out distinct handles below the reserved range.
  for (unsigned I = 0; I < H[12] % 3u; I++) {
    uint16_t Handle = Get16(H + 8 + 2 * I) % 0xFF00;
    if (I == 1 && Handle == C.Handles[0]) Handle = (Handle + 1) % 0xFF00;
    C.Handles.push_back(Handle);
  }
  std::memcpy(C.ExtendedVendor, H + 16, 12);
  std::memcpy(C.BasicVendor, H + 28, 12);
  if (Size > HeaderSize) C.Block.assign(Data + HeaderSize, Data + Size);
  return C;
}

bench::CpuidRegisters Registers(const uint8_t *Vendor) {
  return bench::CpuidRegisters{0, Get32(Vendor), Get32(Vendor + 8), Get32(Vendor + 4)};
}

// The scripted processor information service: the first call reports
// LengthA, and may store a pointer to a block of its own too; the second
// either fills the caller's buffer and reports LengthB, points at a block of
// its own of exactly LengthB bytes, stores a null pointer, fails without
// writing, or writes the block Offset bytes into the caller's buffer, points
// there and reports LengthB.
// An offset within a buffer of Length bytes: cut to its last byte.
size_t InteriorOffset(size_t Offset, size_t Length) { return Length == 0 ? 0 : std::min(Offset, Length - 1); }

struct ScriptedService {
  const FuzzCase *Case = nullptr;
  int Calls = 0;
  Bytes Own;
};
ScriptedService Service;

EFI_STATUS EFIAPI ScriptedGetInfo(PROCESSOR_INFO_PROTOCOL *, UINTN, UINTN *Size, VOID **Block) {
  const FuzzCase &C = *Service.Case;
  if (++Service.Calls == 1) {
    if (C.FirstCallPointer) {
      Service.Own.assign(C.Block.begin(), C.Block.end());
      *Block = Service.Own.data();
    }
    *Size = C.LengthA;
    return EFI_BUFFER_TOO_SMALL;
  }
  switch (C.Second) {
    case Script::Fill:
      // The buffer is as long as the first call said, whatever is reported now.
      std::copy_n(C.Block.begin(), std::min<size_t>(C.LengthA, C.Block.size()), static_cast<uint8_t *>(*Block));
      *Size = C.LengthB;
      return EFI_SUCCESS;
    case Script::OwnBlock:
      Service.Own.assign(C.LengthB, 0);
      std::copy_n(C.Block.begin(), std::min<size_t>(C.LengthB, C.Block.size()), Service.Own.begin());
      *Block = Service.Own.data();
      *Size = C.LengthB;
      return EFI_SUCCESS;
    case Script::NullBlock:
      *Block = nullptr;
      *Size = C.LengthB;
      return EFI_SUCCESS;
    case Script::Interior: {
      size_t Offset = InteriorOffset(C.Offset, C.LengthA);
      uint8_t *Inside = static_cast<uint8_t *>(*Block) + Offset;
      std::copy_n(C.Block.begin(), std::min<size_t>(C.LengthA - Offset, C.Block.size()), Inside);
      *Block = Inside;
      *Size = C.LengthB;
      return EFI_SUCCESS;
    }
    case Script::Fail:
      break;
  }
  return EFI_DEVICE_ERROR;
}

void Configure(World &W, const FuzzCase &C) {
  W.HasSmbiosTable = C.HasTable;
  W.HasProcessorInfo = C.HasInfo;
  W.Behaviour = C.Behaviour;
  W.Block = C.Block;
  W.ShortLength = C.LengthA;
  W.PartialBytes = C.LengthB;
  W.InteriorOffset = C.Offset;
  W.FailAllocation = C.FailAllocation;
  W.FailAdd = C.FailAdd;
  W.HandlesToReserve = C.Handles;
  W.Cpuid[0x80000000] = Registers(C.ExtendedVendor);
  W.Cpuid[0] = Registers(C.BasicVendor);
  if (C.Scripted) {
    Service = ScriptedService{&C, 0, {}};
    W.ProcessorInfo.GetInfo = ScriptedGetInfo;
  }
}

// What the service leaves for the driver to read: the length the block
// allocation has, the bytes the driver finds, and what the driver must make
// of the hand-over.
struct Delivery {
  size_t Requested = 0;  // the first call's length, which the driver allocates
  Bytes Content;         // the readable bytes the driver's pointer designates
  bench::HandOver Hands{EFI_SUCCESS, bench::BlockSource::DriverBuffer, 0};  // Length: Content's
  bench::BlockOutcome Outcome{};
};

Delivery Deliver(const FuzzCase &C) {
  using bench::BlockSource;
  Delivery D;
  const Bytes &B = C.Block;
  auto Prefix = [&B](size_t Written, size_t Length) {
    Bytes Out(Length, 0);
    std::copy_n(B.begin(), std::min({Written, Length, B.size()}), Out.begin());
    return Out;
  };
  bench::HandOver &H = D.Hands;
  if (C.Scripted) {
    D.Requested = C.LengthA;
    // The allocation replaces the size query's pointer.
    if (C.FirstCallPointer) H.Source = BlockSource::FirstCallPointer;
    switch (C.Second) {
      case Script::Fill: D.Content = Prefix(C.LengthA, C.LengthA); break;
      case Script::Interior:
        H.Offset = InteriorOffset(C.Offset, C.LengthA);
        D.Content = Prefix(C.LengthA - H.Offset, C.LengthA - H.Offset);
        H.Source = BlockSource::InsideDriverBuffer;
        break;
      case Script::OwnBlock:
        D.Content = Prefix(C.LengthB, C.LengthB);
        H.Source = BlockSource::ServiceBlock;
        break;
      case Script::NullBlock: H.Source = BlockSource::Null; break;
      case Script::Fail: H.SecondCall = EFI_DEVICE_ERROR; break;
    }
  } else {
    switch (C.Behaviour) {
      case InfoBehaviour::Normal: D.Requested = B.size(); D.Content = B; break;
      case InfoBehaviour::OwnBlock:
        D.Requested = B.size();
        D.Content = B;
        H.Source = BlockSource::ServiceBlock;
        break;
      case InfoBehaviour::PartialWrite:
        D.Requested = B.size();
        D.Content = Prefix(C.LengthB, B.size());
        break;
      case InfoBehaviour::ShortLength:
        D.Requested = std::min<size_t>(C.LengthA, B.size());
        D.Content = Prefix(D.Requested, D.Requested);
        break;
      case InfoBehaviour::NoLength:
        // The 0-byte buffer is too small for any block the bench serves.
        if (!B.empty()) H.SecondCall = EFI_BUFFER_TOO_SMALL;
        break;
      case InfoBehaviour::SecondCallFails:
        D.Requested = B.size();
        H.SecondCall = EFI_DEVICE_ERROR;
        break;
      case InfoBehaviour::InteriorPointer:
        D.Requested = B.size();
        H.Offset = InteriorOffset(C.Offset, B.size());
        D.Content = Bytes(B.begin(), B.end() - H.Offset);
        H.Source = BlockSource::InsideDriverBuffer;
        break;
      case InfoBehaviour::FirstCallPointer:
        D.Requested = B.size();
        D.Content = B;
        H.Source = BlockSource::FirstCallPointer;
        break;
    }
  }
  // Inside the buffer, the length is the allocation's; the content starts
  // at the offset.
  H.Length = H.Source == BlockSource::InsideDriverBuffer ? D.Requested : D.Content.size();
  D.Outcome = bench::ExpectedBlockOutcome(H);
  return D;
}

std::string ExpectedVendor(const FuzzCase &C) {
  const uint8_t *Extended = C.ExtendedVendor;
  if (std::find(Extended, Extended + 12, 0) == Extended + 12) {
    return std::string(reinterpret_cast<const char *>(Extended), 12);
  }
  const uint8_t *Basic = C.BasicVendor;
  return std::string(reinterpret_cast<const char *>(Basic), std::find(Basic, Basic + 12, 0) - Basic);
}

// Well-formedness, checked apart from the bench's own check.
void CheckStructure(const Bytes &R, size_t Index) {
  std::string Where = "record " + std::to_string(Index) + ": ";
  REQUIRE(R.size() >= 6, Where + "too short");
  size_t Formatted = R[1];
  REQUIRE(Formatted >= 4 && Formatted + 2 <= R.size(), Where + "formatted length does not fit");
  REQUIRE(R[R.size() - 1] == 0 && R[R.size() - 2] == 0, Where + "no double NUL at the end");
  size_t Count = 0;
  size_t At = Formatted;
  if (R[At] == 0) {
    REQUIRE(At + 2 == R.size(), Where + "bytes after an empty string set");
  } else {
    while (R[At] != 0) {
      size_t End = At;
      while (End < R.size() && R[End] != 0) End++;
      REQUIRE(End < R.size(), Where + "string runs off the record");
      Count++;
      At = End + 1;
      REQUIRE(At < R.size(), Where + "string set has no final NUL");
    }
    REQUIRE(At + 1 == R.size(), Where + "string set ends before the record does");
  }
  std::vector<size_t> Fields;
  if (R[0] == 4) Fields = {0x04, 0x07, 0x10, 0x20, 0x21, 0x22};
  if (R[0] == 7) Fields = {0x04};
  for (size_t Field : Fields) {
    REQUIRE(Field < Formatted, Where + "string field outside the formatted area");
    REQUIRE(R[Field] <= Count, Where + "string field names a missing string");
  }
}

std::string StatusText(EFI_STATUS Status) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "0x%llX", static_cast<unsigned long long>(Status));
  return Buf;
}

std::string Hex(const Bytes &R) {
  std::string Out;
  char Buf[4];
  for (uint8_t Byte : R) {
    std::snprintf(Buf, sizeof Buf, "%02X ", Byte);
    Out += Buf;
  }
  return Out;
}

// The L3 image's driver (publish_fuzzer_l3) also publishes the level-3
// entry at 0x89 when it can read all of it and it has a size.
#ifdef PROCESSOR_SMBIOS_L3
constexpr bool L3Image = true;
#else
constexpr bool L3Image = false;
#endif

size_t CacheLevels(const Delivery &D) {
  constexpr size_t Entry = 0x89, EntryEnd = Entry + 14;
  const Bytes &B = D.Content;
  bool Level3 = L3Image && B.size() >= EntryEnd && (Get16(&B[Entry + 2]) != 0 || Get16(&B[Entry + 4]) != 0);
  return Level3 ? 3 : 2;
}

// How many records the driver adds after the run: a failing allocation
// stops publishing where it happens (block 1, processor record 2, then one
// per cache level), after the cache records before it; without one, every
// cache record and the processor record. The table holds them less the one
// it refused.
size_t ExpectedAddCount(const FuzzCase &C, const Delivery &D) {
  if (!C.HasTable || !C.HasInfo || C.FailAllocation == 1 || !D.Outcome.Publishes) return 0;
  size_t Levels = CacheLevels(D);
  size_t Failing = static_cast<size_t>(C.FailAllocation);
  if (Failing == 0 || Failing > 2 + Levels) return Levels + 1;
  return Failing <= 3 ? 0 : Failing - 3;
}

EFI_STATUS ExpectedPublishStatus(const FuzzCase &C, const Delivery &D) {
  if (!C.HasInfo) return EFI_NOT_FOUND;
  if (C.FailAllocation == 1) return EFI_OUT_OF_RESOURCES;
  if (!D.Outcome.Publishes) return D.Outcome.Status;
  if (C.FailAllocation >= 2 && static_cast<size_t>(C.FailAllocation) <= 2 + CacheLevels(D)) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

void CheckWorld(const World &W, const FuzzCase &C, const Delivery &D) {
  for (const std::string &Fault : W.Faults) Violation("bench fault: " + Fault);

  size_t Count = ExpectedAddCount(C, D);
  REQUIRE(W.AddStatuses.size() == Count, "driver made " + std::to_string(W.AddStatuses.size()) + " adds, expected " +
                                             std::to_string(Count));
  // Which of the cache records and the processor record are in the table.
  const size_t Levels = D.Outcome.Publishes ? CacheLevels(D) : 2;
  std::vector<size_t> InTable;
  for (size_t I = 0; I < Count; I++) {
    if (static_cast<int>(I) + 1 != C.FailAdd) InTable.push_back(I);
  }
  REQUIRE(W.Records.size() == InTable.size(), "table holds " + std::to_string(W.Records.size()) +
                                                  " records, expected " + std::to_string(InTable.size()));
  for (size_t I = 0; I < W.Records.size(); I++) {
    CheckStructure(W.Records[I].Bytes, I);
    REQUIRE(bench::StructureProblems(W.Records[I].Bytes.data(), W.Records[I].Bytes.size()).empty(),
            "bench finds record " + std::to_string(I) + " malformed");
  }

  // Add order L1, L2, processor record; the links name exactly those in
  // the table, and 0xFFFF for a refused one.
  for (size_t I = 0; I < W.Records.size(); I++) {
    bool Cache = InTable[I] < Levels;
    REQUIRE(W.Records[I].Type() == (Cache ? 7 : 4), "record " + std::to_string(I) + " has the wrong type");
    REQUIRE(W.Records[I].WithHandle == Cache, "record " + std::to_string(I) + " added the wrong way");
  }
  if (Count == 0) REQUIRE(W.ReservedHandles.empty(), "handle reserved for a record never added");
  uint16_t Links[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  if (Count >= 1) {
    REQUIRE(W.ReservedHandles.size() == Count - (Count == Levels + 1 ? 1 : 0),
            "reserved " + std::to_string(W.ReservedHandles.size()) + " handles");
  }
  const char *Names[] = {"L1 CACHE", "L2 CACHE", "L3 CACHE"};
  for (size_t I = 0; I < W.Records.size(); I++) {
    size_t Level = InTable[I];
    if (Level >= Levels) continue;
    REQUIRE(W.Records[I].Handle == W.ReservedHandles[Level], "cache record not under its reserved handle");
    Links[Level] = W.Records[I].Handle;
    Bytes Expected = ExpectedCacheRecord(D.Content, 0x6D + 14 * Level, W.Records[I].Handle, Names[Level]);
    REQUIRE(W.Records[I].Bytes == Expected, "cache record " + Hex(W.Records[I].Bytes) + "expected " + Hex(Expected));
  }
  if (Count == Levels + 1 && static_cast<size_t>(C.FailAdd) != Levels + 1) {
    const Bytes &P = W.Records.back().Bytes;
    for (size_t Link : {0x1A, 0x1C, 0x1E}) {
      uint16_t Handle = Get16(&P[Link]);
      const bench::PublishedRecord *Named = W.FindRecord(Handle);
      REQUIRE(Handle == 0xFFFF || (Named != nullptr && Named->Type() == 7 && Named != &W.Records.back()),
              "processor record links a handle that is no cache record in the table");
    }
    Bytes Expected = ExpectedProcessorRecord(D.Content, ExpectedVendor(C), W.Records.back().Handle, Links[0], Links[1],
                                             Links[2]);
    REQUIRE(P == Expected, "processor record " + Hex(P) + "expected " + Hex(Expected));
  } else {
    REQUIRE(W.RecordsOfType(4).empty(), "processor record in the table without every cache record added");
  }

  // Record buffers are released; the block allocation stays only when the
  // records come from it. ProcessorInfoBlock never names released memory,
  // and the service's own block is never released (a FreePool of it is a
  // bench fault).
  bool BlockAllocated = C.HasTable && C.HasInfo && C.FailAllocation != 1;
  bool Kept = BlockAllocated && D.Outcome.BufferKept;
  REQUIRE(W.LiveAllocations() == (Kept ? 1u : 0u), std::to_string(W.LiveAllocations()) + " allocations left live");
  for (size_t I = 0; I < W.Allocations.size(); I++) {
    const bench::Allocation &A = W.Allocations[I];
    if (I == 0) {
      REQUIRE(A.Type == EfiRuntimeServicesData && A.Freed == !Kept && A.Size == D.Requested,
              "block allocation of the wrong type or size, or released when kept or kept when not");
    } else {
      REQUIRE(A.Type == EfiBootServicesData && A.Freed, "record buffer of the wrong type or not released");
    }
  }
  const void *Block = ProcessorInfoBlock;
  if (!BlockAllocated || !D.Outcome.Publishes) {
    REQUIRE(Block == nullptr, "ProcessorInfoBlock set though nothing was published from it");
  } else if (Kept) {
    REQUIRE(Block == static_cast<const uint8_t *>(W.Allocations[0].Address) + D.Hands.Offset,
            "ProcessorInfoBlock is not where the records came from in the kept buffer");
  } else {
    const void *Own = C.Scripted ? static_cast<const void *>(Service.Own.data()) : W.OwnBlockAddress();
    REQUIRE(Block == Own, "ProcessorInfoBlock is not the service's block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzCase C = Parse(Data, Size);
  Delivery D = Deliver(C);
  {
    World W;
    Configure(W, C);
    EFI_STATUS Status = W.Run();
    REQUIRE(Status == (C.HasTable ? EFI_SUCCESS : EFI_NOT_FOUND), "entry point returned the wrong status");
    CheckWorld(W, C, D);
  }
  if (C.HasTable) {
    // The same world once more, for the publishing routine's own status.
    World W;
    Configure(W, C);
    EFI_STATUS Status = W.Publish();
    EFI_STATUS Expected = ExpectedPublishStatus(C, D);
    REQUIRE(Status == Expected, "PublishProcessorRecords returned " + StatusText(Status) + ", expected " +
                                    StatusText(Expected));
    CheckWorld(W, C, D);
  }
  return 0;
}
