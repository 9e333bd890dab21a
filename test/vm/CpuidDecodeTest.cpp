// SPDX-License-Identifier: BSD-2-Clause-Patent
// The CPUID service's decoding against CPUID dumps recorded from QEMU's CPU
// models (test/vm/cpuid/): each dump must give exactly the block's bytes.
#include <efi.h>
extern "C" {
#include "CpuidDecode.h"
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// CPUID as a dump answers it: a leaf's subleaf the dump does not hold reads
// zeros, as CPUID answers past a leaf's last subleaf; a leaf beyond the
// reported maximum is noted, since real processors answer it with another
// leaf's data.
struct Dump {
  std::map<std::pair<UINT32, UINT32>, CPUID_REGISTERS> Leaves;
  UINT32 MaxLeaf = 0;
  UINT32 MaxExtendedLeaf = 0;
  std::vector<UINT32> BeyondMaximum;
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
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::istringstream Fields(Line);
    UINT32 Leaf, Subleaf;
    CPUID_REGISTERS Registers;
    Fields >> std::hex >> Leaf >> Subleaf >> Registers.Eax >> Registers.Ebx >> Registers.Ecx >> Registers.Edx;
    EXPECT_FALSE(Fields.fail()) << Path << ": " << Line;
    Loaded.Leaves[{Leaf, Subleaf}] = Registers;
  }
  Loaded.MaxLeaf = Loaded.Leaves[{0, 0}].Eax;
  Loaded.MaxExtendedLeaf = Loaded.Leaves[{0x80000000, 0}].Eax;
  return Loaded;
}

void ReadDump(VOID *Context, UINT32 Leaf, UINT32 Subleaf, CPUID_REGISTERS *Registers) {
  Dump *From = static_cast<Dump *>(Context);
  UINT32 Maximum = Leaf >= 0x80000000 ? From->MaxExtendedLeaf : From->MaxLeaf;
  if (Leaf != 0 && Leaf != 0x80000000 && Leaf > Maximum) {
    From->BeyondMaximum.push_back(Leaf);
  }
  auto Found = From->Leaves.find({Leaf, IgnoresSubleaf(Leaf) ? 0 : Subleaf});
  *Registers = Found == From->Leaves.end() ? CPUID_REGISTERS{0, 0, 0, 0} : Found->second;
}

CPUID_PROCESSOR_INFO_BLOCK Decode(Dump &From) {
  CPUID_PROCESSOR_INFO_BLOCK Block;
  std::memset(&Block, 0, sizeof(Block));
  CpuidDecodeProcessorInfo(ReadDump, &From, &Block);
  return Block;
}

// One cache level as the block must carry it; Size 0 is a level CPUID does
// not describe, whose entry is all zero.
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
};

void PrintTo(const DumpCase &Case, std::ostream *Out) { *Out << Case.Name; }

CACHE_INFO_ENTRY ExpectedCache(UINT16 Level, const Cache &Expected) {
  CACHE_INFO_ENTRY Entry;
  std::memset(&Entry, 0, sizeof(Entry));
  if (Expected.Size == 0) {
    return Entry;
  }
  Entry.CacheConfiguration = static_cast<UINT16>(0x0380 | (Level - 1));
  Entry.MaximumSize = Expected.Size;
  Entry.InstalledSize = Expected.Size;
  Entry.SupportedSramType = 0x0002;
  Entry.CurrentSramType = 0x0002;
  Entry.ErrorCorrectionType = 0x02;
  Entry.SystemCacheType = Expected.Type;
  Entry.Associativity = Expected.Associativity;
  return Entry;
}

CPUID_PROCESSOR_INFO_BLOCK ExpectedBlock(const DumpCase &Case) {
  CPUID_PROCESSOR_INFO_BLOCK Block;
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

std::string Differences(const CPUID_PROCESSOR_INFO_BLOCK &Got, const CPUID_PROCESSOR_INFO_BLOCK &Want) {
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
constexpr UINT8 WAYS_2 = 0x04, WAYS_8 = 0x07, WAYS_16 = 0x08;
constexpr UINT16 ZEN = 0x006B, FAMILY_OTHER = 0x0001;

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
    // core, and no cache level described.
    {"skylake-client-level2-1x1x2", FAMILY_OTHER, 0x000506E3, 0x178BFBFD, 0, 0, 1, 2, LM | HT | NX, "",
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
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

class RecordedDump : public testing::TestWithParam<DumpCase> {};

TEST_P(RecordedDump, GivesTheBlocksBytes) {
  const DumpCase &Case = GetParam();
  Dump From = LoadDump(Case.Name);
  CPUID_PROCESSOR_INFO_BLOCK Got = Decode(From);
  CPUID_PROCESSOR_INFO_BLOCK Want = ExpectedBlock(Case);
  EXPECT_EQ(std::memcmp(&Got, &Want, sizeof(Got)), 0) << Differences(Got, Want);
  EXPECT_TRUE(From.BeyondMaximum.empty()) << "asked for leaf 0x" << std::hex << From.BeyondMaximum.front();
}

INSTANTIATE_TEST_SUITE_P(QemuModels, RecordedDump, testing::ValuesIn(Dumps),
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
  Made.Leaves[{0, 0}] = {4, 0x756E6547, 0x6C65746E, 0x49656E69};  // GenuineIntel
  Made.Leaves[{1, 0}] = {0x000506E3, 0, 0, 0};
  Made.Leaves[{4, 0}] = {0x21u | (Fully ? 1u << 9 : 0u), (Ways - 1) << 22 | 63, Sets - 1, 0};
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
  CPUID_PROCESSOR_INFO_BLOCK Block = Decode(Full);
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
    CPUID_PROCESSOR_INFO_BLOCK Block = Decode(From);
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
Dump WithBrand(const std::string &Brand) {
  Dump Made;
  Made.Leaves[{0, 0}] = {1, 0x756E6547, 0x6C65746E, 0x49656E69};
  Made.Leaves[{0x80000000, 0}] = {0x80000004, 0, 0, 0};
  UINT32 Words[12] = {};
  std::memcpy(Words, Brand.data(), Brand.size() < 48 ? Brand.size() : 48);
  for (UINT32 Leaf = 0; Leaf < 3; Leaf++) {
    Made.Leaves[{0x80000002 + Leaf, 0}] = {Words[4 * Leaf], Words[4 * Leaf + 1], Words[4 * Leaf + 2],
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
    CPUID_PROCESSOR_INFO_BLOCK Block = Decode(From);
    const char *Text = reinterpret_cast<const char *>(Block.Info.Processor.Version);
    EXPECT_EQ(std::string(Text, strnlen(Text, sizeof(Block.Info.Processor.Version))), Version) << Brand;
  }
}

}  // namespace
