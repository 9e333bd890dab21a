// SPDX-License-Identifier: BSD-2-Clause-Patent
// The L3 image's driver (PROCESSOR_SMBIOS_L3): the level-3 record after the
// level-2 one, linked from the processor record, and left out, link 0xFFFF,
// where the block ends before the whole entry, the entry says there is no
// cache, or the table refuses the record.
#include <functional>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "ExpectedRecords.h"
#include "driver/Driver.h"

#ifndef PROCESSOR_SMBIOS_L3
#error "these tests are for the driver built with PROCESSOR_SMBIOS_L3"
#endif

namespace bench::tests {
namespace {

constexpr size_t L3Entry = 0x89;
const std::vector<uint16_t> Reserved = {0x0042, 0x1234, 0x0777};

using Level3 = DriverTest;

TEST_F(Level3, ComesAfterL2AndBeforeTheProcessorRecordWhichLinksIt) {
  W.HandlesToReserve = Reserved;
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 7, 4}));
  EXPECT_EQ(W.ReservedHandles, Reserved);

  const Bytes Block = World::RichBlock();
  EXPECT_EQ(Handed()[0].Bytes, ExpectedCacheRecord(Block, 0x6D, 0x0042, "L1 CACHE"));
  EXPECT_EQ(Handed()[1].Bytes, ExpectedCacheRecord(Block, 0x7B, 0x1234, "L2 CACHE"));
  // Laid out by hand from RichBlock's level-3 entry.
  const Bytes L3 = Record({{0x07, 0x13, 0x77, 0x07, 0x01,
                            0x82, 0x01, 0x00, 0x80, 0x01, 0x80, 0x80, 0x00, 0x81, 0x00,
                            0x03, 0x06, 0x05, 0x09},
                           Text("L3 CACHE"), {0x00, 0x00}});
  EXPECT_EQ(Handed()[2].Bytes, L3);
  EXPECT_EQ(Handed()[2].Bytes, ExpectedCacheRecord(Block, L3Entry, 0x0777, "L3 CACHE"));
  EXPECT_TRUE(Handed()[2].WithHandle);
  EXPECT_EQ(Handed()[2].Handle, 0x0777);
  EXPECT_EQ(Handed()[3].Bytes, ExpectedProcessorRecord(Block, "AuthenticAMD", 0, 0x0042, 0x1234, 0x0777));

  // Five allocations, the block's the only one left.
  ASSERT_EQ(W.Allocations.size(), 5u);
  EXPECT_EQ(W.Allocations[4].Size, 29u);
  EXPECT_EQ(W.LiveAllocations(), 1u);
  ExpectCleanWorld();
}

// Whether the level-3 record is published, by what the driver can read.
struct BlockCase {
  const char *Name;
  std::function<void(World &)> Configure;
  bool PublishesL3;
};
void PrintTo(const BlockCase &C, std::ostream *Out) { *Out << C.Name; }

void SetWord(Bytes &B, size_t At, uint16_t V) {
  B[At] = V & 0xFF;
  B[At + 1] = V >> 8;
}

class Level3Block : public DriverTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(Level3Block, PublishesOnlyAWholeSizedEntry) {
  const BlockCase &C = GetParam();
  W.HandlesToReserve = Reserved;
  C.Configure(W);
  ASSERT_EQ(W.Run(), EFI_SUCCESS);

  std::vector<std::string> Names;
  for (const PublishedRecord &R : W.Records) Names.push_back(StructureStrings(R.Bytes).at(0));
  if (C.PublishesL3) {
    EXPECT_EQ(Names, (std::vector<std::string>{"L1 CACHE", "L2 CACHE", "L3 CACHE", "P0"}));
    EXPECT_EQ(Hex16(Word(Type4(), 0x1E)), "0x0777");
  } else {
    EXPECT_EQ(Names, (std::vector<std::string>{"L1 CACHE", "L2 CACHE", "P0"}));
    EXPECT_EQ(Hex16(Word(Type4(), 0x1E)), "0xFFFF");
    EXPECT_EQ(W.ReservedHandles.size(), 2u) << "a handle reserved for a level-3 record never added";
    EXPECT_EQ(W.Allocations.size(), 4u) << "a buffer allocated for a level-3 record never added";
  }
  EXPECT_EQ(Hex16(Word(Type4(), 0x1A)), "0x0042");
  EXPECT_EQ(Hex16(Word(Type4(), 0x1C)), "0x1234");
  ExpectCleanWorld();
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Level3Block,
    ::testing::Values(
        BlockCase{"Exactly151Bytes", [](World &) {}, true},
        BlockCase{"LongerBlock", [](World &W) { W.Block.resize(400, 0x5A); }, true},
        BlockCase{"ServicesOwnBlock", [](World &W) { W.Behaviour = InfoBehaviour::OwnBlock; }, true},
        // 137 to 150 bytes: the L1 and L2 records, not the level-3 one.
        BlockCase{"Only137Bytes", [](World &W) { W.Block.resize(137); }, false},
        BlockCase{"Only144Bytes", [](World &W) { W.Block.resize(144); }, false},
        BlockCase{"Only150Bytes", [](World &W) { W.Block.resize(150); }, false},
        // The service reports 151 bytes, but 8 bytes into the buffer only 143
        // are there to read.
        BlockCase{"PointerIntoTheBufferLeaves143",
                  [](World &W) {
                    W.Behaviour = InfoBehaviour::InteriorPointer;
                    W.InteriorOffset = 8;
                  },
                  false},
        BlockCase{"NoSizeSaysNoCache",
                  [](World &W) {
                    SetWord(W.Block, L3Entry + 2, 0);
                    SetWord(W.Block, L3Entry + 4, 0);
                  },
                  false},
        BlockCase{"AllZeroEntry", [](World &W) { std::fill(W.Block.begin() + L3Entry, W.Block.end(), 0); }, false},
        BlockCase{"OnlyAMaximumSize", [](World &W) { SetWord(W.Block, L3Entry + 4, 0); }, true},
        BlockCase{"OnlyAnInstalledSize", [](World &W) { SetWord(W.Block, L3Entry + 2, 0); }, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Refused, the level-3 record is not linked; a failed allocation for it stops
// publishing as any record's does.
TEST_F(Level3, ARefusedRecordIsNotLinked) {
  for (int Refused : {3, 4}) {
    for (bool Taken : {false, true}) {
      if (Refused == 4 && Taken) continue;
      SCOPED_TRACE("add " + std::to_string(Refused) + (Taken ? ", handle taken by another producer" : ""));
      World R;
      CallLog RLog(R);
      R.HandlesToReserve = Reserved;
      if (Taken) {
        R.TakenByOthers = {0x0777};
      } else {
        R.FailAdd = Refused;
      }
      ASSERT_EQ(R.Run(), EFI_SUCCESS);
      ASSERT_EQ(RLog.Handed.size(), 4u);
      const Bytes &Processor = RLog.Handed[3].Bytes;
      EXPECT_EQ(Hex16(Word(Processor, 0x1E)), Refused == 3 ? "0xFFFF" : "0x0777");
      EXPECT_EQ(Hex16(Word(Processor, 0x1A)), "0x0042");
      EXPECT_EQ(Hex16(Word(Processor, 0x1C)), "0x1234");
      EXPECT_EQ(R.DriverRecords().size(), 3u);
      EXPECT_TRUE(R.Faults.empty()) << ::testing::PrintToString(R.Faults);
    }
  }
}

TEST_F(Level3, AFailedAllocationForItStopsBeforeTheProcessorRecord) {
  W.HandlesToReserve = Reserved;
  W.FailAllocation = 5;
  EXPECT_EQ(W.Publish(), EFI_OUT_OF_RESOURCES);
  std::vector<std::string> Names;
  for (const PublishedRecord &R : W.Records) Names.push_back(StructureStrings(R.Bytes).at(0));
  EXPECT_EQ(Names, (std::vector<std::string>{"L1 CACHE", "L2 CACHE"}));
  EXPECT_EQ(W.ReservedHandles.size(), 2u);
  EXPECT_EQ(W.LiveAllocations(), 1u);
  ExpectCleanWorld();
}

}  // namespace
}  // namespace bench::tests
