// SPDX-License-Identifier: BSD-2-Clause-Patent
// The CPUID service's decoding against CPUID dumps recorded from QEMU's CPU
// models (test/vm/cpuid/): each dump must give exactly the block's bytes.
#include <efi.h>
extern "C" {
#include "CpuidDecode.h"
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// CPUID as a dump answers it: a leaf's subleaf the dump does not hold reads
// zeros, as CPUID answers past a leaf's last subleaf; a leaf beyond the
// reported maximum is noted, since real processors answer it with another
// leaf's data.
struct ProcessorLeaves {
  std::map<std::pair<UINT32, UINT32>, CPUID_REGISTERS> Registers;
  CPUID_REGISTERS &operator[](std::pair<UINT32, UINT32> At) { return Registers[At]; }
};

// A dump holds one processor's leaves, or several processors' after a
// "processor APIC-ID PACKAGE DIE TILE MODULE CORE [THREAD]" line each, the
// boot processor first: the firmware's list as MP services gives it.
struct Dump {
  std::vector<ProcessorLeaves> Processors{1};
  std::vector<CPUID_PROCESSOR> List;
  UINT32 MaxLeaf = 0;
  UINT32 MaxExtendedLeaf = 0;
  std::vector<UINT32> BeyondMaximum;
  std::vector<size_t> Asked;  // Processors CPUID was asked on.
  size_t Caller = 0;          // The processor the decoder runs on.
  std::set<size_t> Silent;    // Processors that do not answer.
  std::map<std::pair<UINT32, UINT32>, CPUID_REGISTERS> &Leaves() { return Processors[0].Registers; }
};

// Leaves whose answer does not depend on the subleaf.
bool IgnoresSubleaf(UINT32 Leaf) {
  return Leaf != 4 && Leaf != 7 && Leaf != 0xB && Leaf != 0xD && Leaf != 0x1F && Leaf != 0x8000001D;
}

Dump LoadDump(const std::string &Name) {
  std::string Path = std::string(CPUID_DUMP_DIR) + "/" + Name + ".cpuid";
  std::ifstream In(Path);
  EXPECT_TRUE(In.good()) << Path;
  Dump Loaded;
  Loaded.Processors.clear();
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::istringstream Fields(Line);
    if (Line.rfind("processor ", 0) == 0) {
      std::string Word;
      CPUID_PROCESSOR Listed{};
      UINT32 ApicId, Package, Die, Tile, Module, Core;
      Fields >> Word >> std::hex >> ApicId >> Package >> Die >> Tile >> Module >> Core;
      EXPECT_FALSE(Fields.fail()) << Path << ": " << Line;
      // As GetProcessorInfo gives it, with the extended location; without a
      // thread on the line, the firmware numbers a core's threads from 0 in
      // list order.
      UINT32 Thread = 0;
      if (!(Fields >> Thread)) {
        Thread = 0;
        for (const CPUID_PROCESSOR &Earlier : Loaded.List) {
          const EFI_CPU_PHYSICAL_LOCATION2 &At = Earlier.ExtendedInformation.Location2;
          Thread += At.Package == Package && At.Die == Die && At.Tile == Tile && At.Module == Module && At.Core == Core;
        }
      }
      Listed.ProcessorId = ApicId;
      Listed.StatusFlag = (Loaded.List.empty() ? PROCESSOR_AS_BSP_BIT : 0) | PROCESSOR_ENABLED_BIT;
      Listed.Location = {Package, Core, Thread};
      Listed.ExtendedInformation.Location2 = {Package, Module, Tile, Die, Core, Thread};
      Loaded.List.push_back(Listed);
      Loaded.Processors.emplace_back();
      continue;
    }
    if (Loaded.Processors.empty()) {
      Loaded.Processors.emplace_back();
    }
    UINT32 Leaf, Subleaf;
    CPUID_REGISTERS Registers;
    Fields >> std::hex >> Leaf >> Subleaf >> Registers.Eax >> Registers.Ebx >> Registers.Ecx >> Registers.Edx;
    EXPECT_FALSE(Fields.fail()) << Path << ": " << Line;
    Loaded.Processors.back()[{Leaf, Subleaf}] = Registers;
  }
  if (Loaded.Processors.empty()) {
    Loaded.Processors.emplace_back();
  }
  Loaded.MaxLeaf = Loaded.Leaves()[{0, 0}].Eax;
  Loaded.MaxExtendedLeaf = Loaded.Leaves()[{0x80000000, 0}].Eax;
  return Loaded;
}

// The dump Decode() decodes: the reader and the list answer from it.
Dump *Decoding = nullptr;

// CPUID as the dump answers it, for Count subleaves of the leaf in EAX from
// the subleaf in ECX; the decoder hands over EBX and EDX zero. Without MP
// services it is the caller's own processor.
EFI_STATUS EFIAPI ReadDump(EFI_MP_SERVICES_PROTOCOL *MpServices, UINTN Processor, UINTN Count,
                           CPUID_REGISTERS *Registers) {
  Dump *From = Decoding;
  if (MpServices == nullptr) {
    Processor = From->Caller;
  }
  From->Asked.push_back(Processor);
  if (From->Silent.count(Processor) != 0) {
    return EFI_TIMEOUT;
  }
  UINT32 Leaf = Registers->Eax;
  UINT32 First = Registers->Ecx;
  EXPECT_EQ(Registers->Ebx | Registers->Edx, 0u) << "leaf " << std::hex << Leaf;
  UINT32 Maximum = Leaf >= 0x80000000 ? From->MaxExtendedLeaf : From->MaxLeaf;
  if (Leaf != 0 && Leaf != 0x80000000 && Leaf > Maximum) {
    From->BeyondMaximum.push_back(Leaf);
  }
  if (Processor >= From->Processors.size()) {
    ADD_FAILURE() << "CPUID asked on processor " << Processor << " of " << From->Processors.size();
    return EFI_SUCCESS;
  }
  auto &Held = From->Processors[Processor].Registers;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT32 Subleaf = First + static_cast<UINT32>(Index);
    auto Found = Held.find({Leaf, IgnoresSubleaf(Leaf) ? 0 : Subleaf});
    Registers[Index] = Found != Held.end() ? Found->second : CPUID_REGISTERS{0, 0, 0, 0};
  }
  return EFI_SUCCESS;
}

// The dump's list as MP services' GetProcessorInfo answers, the boot
// processor numbered 0.
EFI_STATUS EFIAPI ListDump(EFI_MP_SERVICES_PROTOCOL *, UINTN Processor, CPUID_PROCESSOR *Info) {
  if (Processor >= Decoding->List.size()) {
    return EFI_NOT_FOUND;
  }
  *Info = Decoding->List[Processor];
  return EFI_SUCCESS;
}

// The block from the boot processor's CPUID alone (ListProcessors false, or
// a dump of one processor: no MP services), or with the dump's list of
// processors as MP services' GetProcessorInfo.
PROCESSOR_INFO_BLOCK_L3 Decode(Dump &From, bool ListProcessors = true, EFI_STATUS Status = EFI_SUCCESS) {
  PROCESSOR_INFO_BLOCK_L3 Block;
  std::memset(&Block, 0xA5, sizeof(Block));  // the decoder fills all of it
  EFI_MP_SERVICES_PROTOCOL MpServices{};
  MpServices.GetProcessorInfo = ListDump;
  bool Listed = ListProcessors && !From.List.empty();
  Decoding = &From;
  EXPECT_EQ(CpuidDecodeProcessorInfo(ReadDump, Listed ? &MpServices : nullptr, From.Caller, &Block), Status);
  Decoding = nullptr;
  return Block;
}

// One cache level as the block must carry it; Size 0 is a level CPUID does
// not describe.
struct Cache {
  UINT16 Size;
  UINT8 Type;
  UINT8 Associativity;
};

struct DumpCase {
  const char *Name;
  UINT16 Family2;
  UINT32 Signature;  // CPUID.01h:EAX
  UINT32 Features;   // CPUID.01h:EDX
  UINT16 Speed, ExternalClock;
  UINT32 Cores, Threads;
  UINT16 Characteristics;
  const char *Version;
  Cache L1, L2, L3;
  // A dump of several processors that the boot processor's CPUID alone
  // must decode the same.
  bool SameAlone = false;
};

void PrintTo(const DumpCase &Case, std::ostream *Out) { *Out << Case.Name; }

CACHE_INFO_ENTRY ExpectedCache(UINT16 Level, const Cache &Expected) {
  CACHE_INFO_ENTRY Entry;
  std::memset(&Entry, 0, sizeof(Entry));
  Entry.SupportedSramType = 0x0002;
  Entry.CurrentSramType = 0x0002;
  Entry.ErrorCorrectionType = 0x02;
  if (Expected.Size == 0) {
    // The level's number, enabled, location and mode unknown, no size, and
    // SMBIOS's Unknown in every code.
    Entry.CacheConfiguration = static_cast<UINT16>(0x03E0 | (Level - 1));
    Entry.SystemCacheType = 0x02;
    Entry.Associativity = 0x02;
    return Entry;
  }
  Entry.CacheConfiguration = static_cast<UINT16>(0x0380 | (Level - 1));
  Entry.MaximumSize = Expected.Size;
  Entry.InstalledSize = Expected.Size;
  Entry.SystemCacheType = Expected.Type;
  Entry.Associativity = Expected.Associativity;
  return Entry;
}

PROCESSOR_INFO_BLOCK_L3 ExpectedBlock(const DumpCase &Case) {
  PROCESSOR_INFO_BLOCK_L3 Block;
  std::memset(&Block, 0, sizeof(Block));
  PROCESSOR_INFO_ENTRY &Processor = Block.Info.Processor;
  Processor.ProcessorType = 0x03;
  Processor.ProcessorFamily = 0xFE;
  Processor.ProcessorIdA = Case.Features;
  Processor.ProcessorIdB = Case.Signature;
  Processor.ExternalClock = Case.ExternalClock;
  Processor.Speed = Case.Speed;
  Processor.Status = 0x41;
  Processor.ProcessorUpgrade = 0x06;
  Processor.CoreCount = static_cast<UINT8>(Case.Cores > 255 ? 0xFF : Case.Cores);
  Processor.CoresEnabled = Processor.CoreCount;
  Processor.ThreadCount = static_cast<UINT8>(Case.Threads > 255 ? 0xFF : Case.Threads);
  Processor.ProcessorCharacteristics = Case.Characteristics;
  Processor.ProcessorFamily2 = Case.Family2;
  std::memcpy(Processor.Version, Case.Version, std::strlen(Case.Version));
  Processor.CoreCount2 = static_cast<UINT16>(Case.Cores);
  Processor.CoresEnabled2 = static_cast<UINT16>(Case.Cores);
  Processor.ThreadCount2 = static_cast<UINT16>(Case.Threads);
  Block.Info.L1Cache = ExpectedCache(1, Case.L1);
  Block.Info.L2Cache = ExpectedCache(2, Case.L2);
  Block.L3Cache = ExpectedCache(3, Case.L3);
  return Block;
}

std::string Differences(const PROCESSOR_INFO_BLOCK_L3 &Got, const PROCESSOR_INFO_BLOCK_L3 &Want) {
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&Got);
  const UINT8 *W = reinterpret_cast<const UINT8 *>(&Want);
  std::string Text;
  char Line[64];
  for (size_t Offset = 0; Offset < sizeof(Got); Offset++) {
    if (G[Offset] != W[Offset]) {
      std::snprintf(Line, sizeof(Line), "  offset 0x%02zX: got %02X, want %02X\n", Offset, G[Offset], W[Offset]);
      Text += Line;
    }
  }
  return Text;
}

// Characteristics bits: 64-bit capable, multi-core, hardware threads,
// execute protection, enhanced virtualization.
constexpr UINT16 LM = 1 << 2, MC = 1 << 3, HT = 1 << 4, NX = 1 << 5, VT = 1 << 6;
// System cache types and associativities.
constexpr UINT8 OTHER = 0x01, UNIFIED = 0x05;
constexpr UINT8 WAYS_2 = 0x04, WAYS_4 = 0x05, WAYS_8 = 0x07, WAYS_12 = 0x09, WAYS_16 = 0x08, WAYS_24 = 0x0A,
                WAYS_48 = 0x0C, WAYS_64 = 0x0D;
constexpr UINT16 ZEN = 0x006B, FAMILY_OTHER = 0x0001, XEON = 0x00B3, CORE_I7 = 0x00C6, AMD_FX = 0x003F,
                 CORE2_DUO = 0x00BF, PHENOM_II = 0x00EC;
// Sizes of 32 MiB and more, in 64 KiB units.
constexpr UINT16 Units64K(UINT32 KiB) { return static_cast<UINT16>(0x8000 | KiB / 64); }

const DumpCase Dumps[] = {
    // Intel: leaf 4 and leaf 0Bh. QEMU gives each thread its own L1 and each
    // core its own L2; sizes are the socket's, in KiB below 32 MiB.
    {"skylake-client-1x2x2", FAMILY_OTHER, 0x000506E3, 0x178BFBFD, 0, 0, 2, 4, LM | MC | HT | NX,
     "Intel Core Processor (Skylake)", {4 * 64, OTHER, WAYS_8}, {2 * 4096, UNIFIED, WAYS_16},
     {16384, UNIFIED, WAYS_16}},
    // 64 cores' L2 is 256 MiB: 64 KiB units, bit 15 set.
    {"skylake-client-1x64x2", FAMILY_OTHER, 0x000506E3, 0x178BFBFD, 0, 0, 64, 128, LM | MC | HT | NX,
     "Intel Core Processor (Skylake)", {128 * 64, OTHER, WAYS_8}, {0x8000 | 64 * 4096 / 64, UNIFIED, WAYS_16},
     {16384, UNIFIED, WAYS_16}},
    // 288 threads: the byte counts read FFh, the words the counts.
    {"skylake-client-1x72x4", FAMILY_OTHER, 0x000506E3, 0x178BFBFD, 0, 0, 72, 288, LM | MC | HT | NX,
     "Intel Core Processor (Skylake)", {288 * 64, OTHER, WAYS_8}, {0x8000 | 72 * 4096 / 64, UNIFIED, WAYS_16},
     {16384, UNIFIED, WAYS_16}},
    // Leaf 16h present but zero: no speed.
    {"skylake-client-level16-1", FAMILY_OTHER, 0x000506E3, 0x078BFBFD, 0, 0, 1, 1, LM | NX,
     "Intel Core Processor (Skylake)", {64, OTHER, WAYS_8}, {4096, UNIFIED, WAYS_16}, {16384, UNIFIED, WAYS_16}},
    {"skylake-client-level16-clocks-1", FAMILY_OTHER, 0x000506E3, 0x078BFBFD, 3400, 100, 1, 1, LM | NX,
     "Intel Core Processor (Skylake)", {64, OTHER, WAYS_8}, {4096, UNIFIED, WAYS_16}, {16384, UNIFIED, WAYS_16}},
    // No leaf 4, 0Bh or 16h, no brand string: leaf 1's two threads on one
    // core, and no cache level described: each level unknown.
    {"skylake-client-level2-1x1x2", FAMILY_OTHER, 0x000506E3, 0x178BFBFD, 0, 0, 1, 2, LM | HT | NX, "",
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    // One socket of 2 dies: leaf 1Fh counts the socket's 8 cores, leaf 0Bh
    // a die's 4; each die has its L3.
    {"skylake-server-1x2dx4", XEON, 0x00050654, 0x178BFBFD, 0, 0, 8, 8, LM | MC | NX,
     "Intel Xeon Processor (Skylake)", {8 * 64, OTHER, WAYS_8}, {Units64K(8 * 4096), UNIFIED, WAYS_16},
     {Units64K(2 * 16384), UNIFIED, WAYS_16}},
    // AMD without topology extensions (TCG drops them): leaves 80000005h and
    // 80000006h, per core; L1 data is 8-way, L1 instruction 4-way: Other.
    {"epyc-1x2x1", ZEN, 0x00800F12, 0x178BFBFD, 0, 0, 2, 2, LM | MC | NX | VT, "AMD EPYC Processor",
     {2 * (32 + 64), OTHER, OTHER}, {2 * 512, UNIFIED, WAYS_8}, {8192, UNIFIED, WAYS_16}},
    // Exactly 32 MiB of L2 is no longer below 32 MiB.
    {"epyc-1x64x2", ZEN, 0x00800F12, 0x178BFBFD, 0, 0, 64, 128, LM | MC | HT | NX | VT, "AMD EPYC Processor",
     {64 * (32 + 64), OTHER, OTHER}, {0x8000 | 64 * 512 / 64, UNIFIED, WAYS_8}, {8192, UNIFIED, WAYS_16}},
    // qemu64 is AMD's family 0Fh, which SMBIOS splits by brand: Other.
    {"qemu64-1", FAMILY_OTHER, 0x00060FB1, 0x078BFBFD, 0, 0, 1, 1, LM | NX | VT, "QEMU Virtual CPU version 2.5+",
     {128, OTHER, WAYS_2}, {512, UNIFIED, WAYS_16}, {16384, UNIFIED, WAYS_16}},
};

// Dumps derived from the vendors' documented CPUID (derive.py), each of
// several processors with the firmware's list.
const DumpCase DerivedDumps[] = {
    // Hybrid: 8 P-cores of 2 threads (48 + 32 KiB L1, 1.25 MiB L2 each) and 8
    // E-cores of one (32 + 64 KiB L1, a 2 MiB L2 per 4); the L3 is one,
    // shared by both types. The boot processor's CPUID alone reads 12 cores.
    {"alderlake-i7-12800hx", CORE_I7, 0x00090672, 0x178BFBFF, 2000, 100, 16, 24, LM | MC | HT | NX | VT,
     "12th Gen Intel(R) Core(TM) i7-12800HX", {8 * 80 + 8 * 96, OTHER, OTHER}, {8 * 1280 + 2 * 2048, UNIFIED, OTHER},
     {25600, UNIFIED, OTHER}},
    // SMT off: each core's caches are 2 IDs wide with one thread in them.
    {"sapphirerapids-20c-smt-off", XEON, 0x000806F8, 0x178BFBFF, 2000, 100, 20, 20, LM | MC | NX | VT,
     "Intel(R) Xeon(R) Silver 4416+", {20 * 80, OTHER, OTHER}, {Units64K(20 * 2048), UNIFIED, WAYS_16},
     {Units64K(38400), UNIFIED, OTHER}, true},
    // Topology extensions: caches from 8000001Dh, threads a core from
    // 8000001Eh; an L3 for each complex of 4 cores.
    {"zen2-ryzen7-3700x", ZEN, 0x00870F10, 0x178BFBFF, 0, 0, 8, 16, LM | MC | HT | NX | VT,
     "AMD Ryzen 7 3700X 8-Core Processor", {8 * 64, OTHER, WAYS_8}, {8 * 512, UNIFIED, WAYS_8},
     {Units64K(2 * 16384), UNIFIED, WAYS_16}, true},
    // Family 15h: 8000001Eh counts a compute unit's cores, not a core's
    // threads: 4 cores of one thread, whatever the list's locations say; a
    // unit's two cores share an L1 instruction cache and the L2.
    {"piledriver-fx-4300", AMD_FX, 0x00600F20, 0x178BFBFF, 0, 0, 4, 4, LM | MC | NX | VT,
     "AMD FX(tm)-4300 Quad-Core Processor", {4 * 16 + 2 * 64, OTHER, OTHER}, {2 * 2048, UNIFIED, WAYS_16},
     {4096, UNIFIED, WAYS_64}, true},
    // No leaf 0Bh: leaf 1 and leaf 4 count 2 cores of one thread, which the
    // list's locations give as 1 core of 2 threads; no level 3.
    {"penryn-core2-e8400", CORE2_DUO, 0x0001067A, 0xBFEBFBFF, 0, 0, 2, 2, LM | MC | NX | VT,
     "Intel(R) Core(TM)2 Duo CPU     E8400  @ 3.00GHz", {2 * 64, OTHER, WAYS_8}, {6144, UNIFIED, WAYS_24}, {0, 0, 0},
     true},
    // AMD without topology extensions or leaf 0Bh: 80000008h's 4 cores of
    // one thread, each with its L1 and L2, which the list's locations give
    // as 1 core of 4 threads.
    {"phenom2-x4-965", PHENOM_II, 0x00100F43, 0x178BFBFF, 0, 0, 4, 4, LM | MC | NX | VT,
     "AMD Phenom(tm) II X4 965 Processor", {4 * 128, OTHER, WAYS_2}, {4 * 512, UNIFIED, WAYS_16},
     {6144, UNIFIED, WAYS_48}, true},
    // Two dies of 4 cores: CPUID's counts are a die's, the list has 8 cores,
    // the core numbers repeating in each die; each die has its L3.
    {"epyc-milan-1x2dx4", ZEN, 0x00A00F11, 0x178BFBFF, 0, 0, 8, 8, LM | MC | NX | VT, "AMD EPYC-Milan Processor",
     {8 * 64, OTHER, WAYS_8}, {8 * 512, UNIFIED, WAYS_8}, {Units64K(2 * 32768), UNIFIED, WAYS_16}},
    // Each cache is read from the processors that have it. A low-power
    // island of the E-cores' core type with an L2 of its own and no L3:
    // 4 P-cores of 2 threads, 8 E-cores and 2 island cores; L2 4 x 2 MiB, 2
    // E-core modules' 2 MiB and the island's 2 MiB; the one 18 MiB L3.
    {"meteorlake-ultra5-125h", FAMILY_OTHER, 0x000A06A4, 0x178BFBFF, 1200, 100, 14, 18, LM | MC | HT | NX | VT,
     "Intel(R) Core(TM) Ultra 5 125H", {4 * (48 + 64) + 10 * (32 + 64), OTHER, OTHER}, {7 * 2048, UNIFIED, WAYS_16},
     {18432, UNIFIED, WAYS_12}},
    // 6 P-cores (3 MiB of L2 each), 2 E-core modules (4 MiB each), 2
    // low-power cores sharing 2 MiB; the one 24 MiB L3.
    {"arrowlakeh-ultra9-285h", FAMILY_OTHER, 0x000C0652, 0x178BFBFF, 2900, 100, 16, 16, LM | MC | NX | VT,
     "Intel(R) Core(TM) Ultra 9 285H", {6 * (48 + 64) + 10 * (32 + 64), OTHER, OTHER},
     {6 * 3072 + 2 * 4096 + 2048, UNIFIED, OTHER}, {24576, UNIFIED, WAYS_12}},
    // AMD's two complexes, no leaf 1Ah: a 16 MiB L3 and an 8 MiB one.
    {"strixpoint-hx370", ZEN, 0x00B20F40, 0x178BFBFF, 0, 0, 12, 24, LM | MC | HT | NX | VT,
     "AMD Ryzen AI 9 HX 370 w/ Radeon 890M", {12 * (48 + 32), OTHER, OTHER}, {12 * 1024, UNIFIED, WAYS_16},
     {16384 + 8192, UNIFIED, WAYS_16}},
    // A core whose thread 0 is not listed is a core, and its L1 and L2
    // count, at its thread 1: 4 cores, 7 threads.
    {"kabylake-i7-7700-thread-absent", CORE_I7, 0x000906E9, 0x178BFBFF, 3600, 100, 4, 7, LM | MC | HT | NX | VT,
     "Intel(R) Core(TM) i7-7700 CPU @ 3.60GHz", {4 * 64, OTHER, WAYS_8}, {4 * 256, UNIFIED, WAYS_4},
     {8192, UNIFIED, WAYS_16}},
};

class RecordedDump : public testing::TestWithParam<DumpCase> {};

void ExpectBlock(const DumpCase &Case, bool ListProcessors) {
  Dump From = LoadDump(Case.Name);
  PROCESSOR_INFO_BLOCK_L3 Got = Decode(From, ListProcessors);
  PROCESSOR_INFO_BLOCK_L3 Want = ExpectedBlock(Case);
  EXPECT_EQ(std::memcmp(&Got, &Want, sizeof(Got)), 0) << Differences(Got, Want);
  EXPECT_TRUE(From.BeyondMaximum.empty()) << "asked for leaf 0x" << std::hex << From.BeyondMaximum.front();
}

TEST_P(RecordedDump, GivesTheBlocksBytes) { ExpectBlock(GetParam(), true); }

class DerivedDump : public testing::TestWithParam<DumpCase> {};

TEST_P(DerivedDump, GivesTheBlocksBytesFromTheList) { ExpectBlock(GetParam(), true); }

TEST_P(DerivedDump, GivesTheSameFromTheBootProcessorAlone) {
  if (!GetParam().SameAlone) {
    // Hybrid core types, dies that CPUID's counts leave out, processors
    // whose caches are not the boot processor's, processors not listed:
    // only the list tells them.
    Dump From = LoadDump(GetParam().Name);
    PROCESSOR_INFO_BLOCK_L3 Got = Decode(From, false);
    PROCESSOR_INFO_BLOCK_L3 Want = ExpectedBlock(GetParam());
    EXPECT_NE(std::memcmp(&Got, &Want, sizeof(Got)), 0);
    EXPECT_EQ(std::set<size_t>(From.Asked.begin(), From.Asked.end()), std::set<size_t>{0});
    return;
  }
  ExpectBlock(GetParam(), false);
}

// MP services whose list does not describe the caller are not the socket's
// list: the block is the boot processor's CPUID's, asked on the caller
// itself (without MP services), whatever number the firmware gave it.
TEST(List, WithoutTheBootProcessorIsNotTheSockets) {
  Dump From = LoadDump("epyc-milan-1x2dx4");
  PROCESSOR_INFO_BLOCK_L3 Alone = Decode(From, false);
  From.List.resize(3);
  From.Asked.clear();
  From.Caller = 3;
  EFI_MP_SERVICES_PROTOCOL MpServices{};
  MpServices.GetProcessorInfo = ListDump;
  PROCESSOR_INFO_BLOCK_L3 Got;
  std::memset(&Got, 0xA5, sizeof(Got));
  Decoding = &From;
  EXPECT_EQ(CpuidDecodeProcessorInfo(ReadDump, &MpServices, 3, &Got), EFI_SUCCESS);
  Decoding = nullptr;
  // Processor 3 of the dump is another core of the socket: only its APIC
  // ID (leaf 1's EBX[31:24]) is not processor 0's, and no field shows it.
  EXPECT_EQ(std::memcmp(&Got, &Alone, sizeof(Got)), 0) << Differences(Got, Alone);
  EXPECT_EQ(std::set<size_t>(From.Asked.begin(), From.Asked.end()), std::set<size_t>{3});
}

// A processor that does not answer: the block is the boot processor's
// CPUID's alone, and no processor is asked after it.
TEST(List, WithoutAProcessorThatDoesNotAnswer) {
  for (const char *Name : {"alderlake-i7-12800hx", "strixpoint-hx370"}) {
    Dump From = LoadDump(Name);
    PROCESSOR_INFO_BLOCK_L3 Alone = Decode(From, false);
    From.Asked.clear();
    From.Silent.insert(5);
    PROCESSOR_INFO_BLOCK_L3 Got = Decode(From, true, EFI_TIMEOUT);
    EXPECT_EQ(std::memcmp(&Got, &Alone, sizeof(Got)), 0) << Name << "\n" << Differences(Got, Alone);
    EXPECT_EQ(std::count(From.Asked.begin(), From.Asked.end(), 5), 1) << Name;
    EXPECT_EQ(std::count_if(From.Asked.begin(), From.Asked.end(), [](size_t P) { return P > 5; }), 0) << Name;
  }
}

INSTANTIATE_TEST_SUITE_P(QemuModels, RecordedDump, testing::ValuesIn(Dumps),
                         [](const testing::TestParamInfo<DumpCase> &Info) {
                           std::string Name = Info.param.Name;
                           for (char &C : Name) {
                             if (C == '-') C = '_';
                           }
                           return Name;
                         });

INSTANTIATE_TEST_SUITE_P(Vendors, DerivedDump, testing::ValuesIn(DerivedDumps),
                         [](const testing::TestParamInfo<DumpCase> &Info) {
                           std::string Name = Info.param.Name;
                           for (char &C : Name) {
                             if (C == '-') C = '_';
                           }
                           return Name;
                         });

// A one-core Intel processor whose only cache is leaf 4's first: an L1 data
// cache of Ways ways (Fully: fully associative) and Sets sets of 64 bytes.
Dump OneCache(UINT32 Ways, UINT32 Sets, bool Fully = false) {
  Dump Made;
  Made.Leaves()[{0, 0}] = {4, 0x756E6547, 0x6C65746E, 0x49656E69};  // GenuineIntel
  Made.Leaves()[{1, 0}] = {0x000506E3, 0, 0, 0};
  Made.Leaves()[{4, 0}] = {0x21u | (Fully ? 1u << 9 : 0u), (Ways - 1) << 22 | 63, Sets - 1, 0};
  Made.MaxLeaf = 4;
  return Made;
}

TEST(CacheEntry, AssociativityFromTheWays) {
  const std::pair<UINT32, UINT8> Rows[] = {
      {1, 0x03},  {2, 0x04},  {4, 0x05},  {8, 0x07},  {12, 0x09}, {16, 0x08},
      {20, 0x0E}, {24, 0x0A}, {32, 0x0B}, {48, 0x0C}, {64, 0x0D}, {3, 0x01}, {6, 0x01},
  };
  for (auto [Ways, Associativity] : Rows) {
    Dump From = OneCache(Ways, 64);
    EXPECT_EQ(Decode(From).Info.L1Cache.Associativity, Associativity) << Ways << " ways";
  }
  Dump Full = OneCache(64, 1, true);
  PROCESSOR_INFO_BLOCK_L3 Block = Decode(Full);
  EXPECT_EQ(Block.Info.L1Cache.Associativity, 0x06);
  EXPECT_EQ(Block.Info.L1Cache.SystemCacheType, 0x04) << "a level with a data cache only";
}

TEST(CacheEntry, SizeWordGranularity) {
  // Sets of 64-byte lines, 16 ways: 1 KiB a set.
  const std::pair<UINT32, UINT16> Rows[] = {
      {32767, 32767},                  // the largest KiB count
      {32768, 0x8000 | 512},           // 32 MiB: 64 KiB units
      {32769, 0x8000 | 513},           // rounded up, never under-reported
      {0x7FFF * 64, 0xFFFF},           // the largest the word holds
      {0x7FFF * 64 + 64, 0xFFFF},      // 2 GiB and more
  };
  for (auto [KiB, Word] : Rows) {
    Dump From = OneCache(16, KiB);
    PROCESSOR_INFO_BLOCK_L3 Block = Decode(From);
    // Copies: the packed fields are unaligned, and EXPECT_EQ takes references.
    UINT16 Maximum = Block.Info.L1Cache.MaximumSize, Installed = Block.Info.L1Cache.InstalledSize;
    EXPECT_EQ(Maximum, Word) << KiB << " KiB";
    EXPECT_EQ(Installed, Word) << KiB << " KiB";
  }
}

}  // namespace

namespace {

// A processor with only leaves 0, 1 and the brand string leaves, whose 48
// bytes are Brand padded with NULs.
Dump WithBrand(const std::string &Brand, CPUID_REGISTERS Vendor = {1, 0x756E6547, 0x6C65746E, 0x49656E69},
               UINT32 Signature = 0) {
  Dump Made;
  Made.Leaves()[{0, 0}] = Vendor;
  Made.Leaves()[{1, 0}] = {Signature, 0, 0, 0};
  Made.Leaves()[{0x80000000, 0}] = {0x80000004, 0, 0, 0};
  UINT32 Words[12] = {};
  std::memcpy(Words, Brand.data(), Brand.size() < 48 ? Brand.size() : 48);
  for (UINT32 Leaf = 0; Leaf < 3; Leaf++) {
    Made.Leaves()[{0x80000002 + Leaf, 0}] = {Words[4 * Leaf], Words[4 * Leaf + 1], Words[4 * Leaf + 2],
                                          Words[4 * Leaf + 3]};
  }
  Made.MaxLeaf = 1;
  Made.MaxExtendedLeaf = 0x80000004;
  return Made;
}

TEST(Version, BrandStringWithoutItsOuterSpaces) {
  const std::pair<std::string, std::string> Rows[] = {
      // Older processors right-justify the brand string.
      {"       Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz", "Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz"},
      {"AMD EPYC 7763 64-Core Processor                ", "AMD EPYC 7763 64-Core Processor"},
      {"  inner  spaces stay  ", "inner  spaces stay"},
      // All 48 bytes are characters: no NUL inside the leaves.
      {std::string(48, 'x'), std::string(48, 'x')},
      {std::string(48, ' '), ""},
  };
  for (const auto &[Brand, Version] : Rows) {
    Dump From = WithBrand(Brand);
    PROCESSOR_INFO_BLOCK_L3 Block = Decode(From);
    const char *Text = reinterpret_cast<const char *>(Block.Info.Processor.Version);
    EXPECT_EQ(std::string(Text, strnlen(Text, sizeof(Block.Info.Processor.Version))), Version) << Brand;
  }
}

// SMBIOS's Processor Family 2: by CPUID's family where one family is one
// SMBIOS family, else by the family the brand string names, else Other.
TEST(Family, FromTheFamilyOrTheBrandString) {
  const CPUID_REGISTERS Intel = {1, 0x756E6547, 0x6C65746E, 0x49656E69}, Amd = {1, 0x68747541, 0x444D4163, 0x69746E65},
                        Hygon = {1, 0x6F677948, 0x656E6975, 0x6E65476E};
  struct Row {
    CPUID_REGISTERS Vendor;
    UINT32 Signature;
    const char *Brand;
    UINT16 Family2;
  };
  const Row Rows[] = {
      // Intel family 0Fh spans Pentium 4, Pentium D, Celeron D and Xeon.
      {Intel, 0x00000F29, "Intel(R) Pentium(R) 4 CPU 2.80GHz", 0xB2},
      {Intel, 0x00000F64, "Intel(R) Pentium(R) D CPU 3.40GHz", 0xBB},
      {Intel, 0x00000F64, "Intel(R) Celeron(R) D CPU 3.46GHz", 0xBA},
      {Intel, 0x00000F41, "Intel(R) Xeon(TM) CPU 3.00GHz", 0xB3},
      {Intel, 0x00000F29, "", FAMILY_OTHER},
      // Families 04h and 05h are named by the brand string as any other.
      {Intel, 0x00000543, "", FAMILY_OTHER},
      {Amd, 0x00000435, "", FAMILY_OTHER},
      // Intel family 6.
      {Intel, 0x000306C3, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 0xC6},
      {Intel, 0x000906EA, "Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz", 0xCF},
      {Intel, 0x000306A9, "Intel(R) Core(TM) i3-3220 CPU @ 3.30GHz", 0xCE},
      {Intel, 0x000206A7, "Intel(R) Core(TM) i5-2500K CPU @ 3.30GHz", 0xCD},
      {Intel, 0x0001067A, "Intel(R) Core(TM)2 Quad CPU    Q9650  @ 3.00GHz", 0xC2},
      {Intel, 0x000006FB, "Intel(R) Core(TM)2 Duo CPU     E6750  @ 2.66GHz", 0xBF},
      {Intel, 0x000306F2, "Intel(R) Xeon(R) CPU E5-2680 v3 @ 2.50GHz", 0xB3},
      // Keys match whatever the case: some brand strings are upper case.
      {Intel, 0x000C06F2, "INTEL(R) XEON(R) SILVER 4514Y", 0xB3},
      {Intel, 0x000506C9, "Intel(R) Celeron(R) CPU J3455 @ 1.50GHz", 0x0F},
      {Intel, 0x000906E9, "Intel(R) Pentium(R) CPU G4560 @ 3.50GHz", 0x0B},
      {Intel, 0x000406C3, "Intel(R) Atom(TM) x5-Z8350  CPU @ 1.44GHz", 0x2B},
      {Intel, 0x000506E3, "Intel Core Processor (Skylake)", FAMILY_OTHER},
      {Intel, 0x000B06A2, "13th Gen Intel(R) Core(TM) i7-13700H", 0xC6},
      {Intel, 0x000A06A4, "Intel(R) Core(TM) Ultra 7 155H", FAMILY_OTHER},
      // AMD families 0Fh, 10h and 15h span several SMBIOS families.
      {Amd, 0x00020F32, "AMD Athlon(tm) 64 X2 Dual Core Processor 4400+", 0x83},
      {Amd, 0x00040F13, "Dual-Core AMD Opteron(tm) Processor 2218", 0x84},
      {Amd, 0x00100F43, "AMD Phenom(tm) II X4 965 Processor", 0xEC},
      {Amd, 0x00100F62, "AMD Athlon(tm) II X2 250 Processor", 0xED},
      {Amd, 0x00600F12, "AMD Opteron(TM) Processor 6272", 0x84},
      {Amd, 0x00600F20, "AMD FX(tm)-8350 Eight-Core Processor", 0x3F},
      {Amd, 0x00610F01, "AMD A10-5800K APU with Radeon(tm) HD Graphics", FAMILY_OTHER},
      {Amd, 0x00060FB1, "QEMU Virtual CPU version 2.5+", FAMILY_OTHER},
      // Zen, and Hygon's Zen-derived family 18h.
      {Amd, 0x00A20F10, "AMD Ryzen 7 5800X 8-Core Processor", ZEN},
      {Hygon, 0x00900F01, "Hygon C86 3185  8-core Processor", ZEN},
  };
  for (const Row &Case : Rows) {
    Dump From = WithBrand(Case.Brand, Case.Vendor, Case.Signature);
    UINT16 Family2 = Decode(From).Info.Processor.ProcessorFamily2;
    EXPECT_EQ(Family2, Case.Family2) << Case.Brand << " (signature " << std::hex << Case.Signature << ")";
  }
}

// SMBIOS reserves FFFFh in the 16-bit counts.
TEST(Counts, WordsCapAtFFFE) {
  Dump Made;
  Made.Leaves()[{0, 0}] = {0xB, 0x756E6547, 0x6C65746E, 0x49656E69};
  Made.Leaves()[{0xB, 0}] = {0, 1, 0x100, 0};
  Made.Leaves()[{0xB, 1}] = {16, 0xFFFF, 0x201, 0};
  Made.MaxLeaf = 0xB;
  PROCESSOR_INFO_BLOCK_L3 Block = Decode(Made);
  UINT16 Cores = Block.Info.Processor.CoreCount2, Threads = Block.Info.Processor.ThreadCount2;
  EXPECT_EQ(Cores, 0xFFFE);
  EXPECT_EQ(Threads, 0xFFFE);
}

}  // namespace
