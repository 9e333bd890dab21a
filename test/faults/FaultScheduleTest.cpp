// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every allocation that can fail, crossed with every way the processor
// information service can behave and with either service missing. The
// expectations come from the tables below, not from the driver's code.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ExpectedRecords.h"
#include "FakeWorld.h"
#include "SmbiosCheck.h"
#include "driver/Driver.h"

namespace bench {
void PrintTo(InfoBehaviour Behaviour, std::ostream *Out) { *Out << BehaviourName(Behaviour); }
}  // namespace bench

namespace {

using bench::InfoBehaviour;
using bench::World;
using Bytes = std::vector<uint8_t>;

constexpr size_t RichBlockSize = 0x97;
constexpr size_t CacheRecordSize = 29;

// The L3 image's driver also publishes the level-3 entry, when the driver
// can read all of it and it has a size: one cache record more, allocated and
// added after the level-2 one.
#ifdef PROCESSOR_SMBIOS_L3
constexpr bool Level3Image = true;
#else
constexpr bool Level3Image = false;
#endif

// What each service behaviour hands the driver in the default world (the
// rich block, PartialBytes 0x20, ShortLength 100).
enum class Content { Rich, First0x20Bytes, Nothing };

struct BehaviourRule {
  InfoBehaviour Behaviour;
  size_t BlockAllocation;   // bytes the first call reports, so the block allocation's size
  bench::HandOver Hands;    // what the second call leaves the driver
  Content Reads;            // what the records then come from
  size_t ProcessorRecord;   // 66 + version length
  bool Level3 = false;      // the driver reads a whole level-3 entry with a size
};

using bench::BlockSource;

const BehaviourRule BehaviourRules[] = {
    {InfoBehaviour::Normal, RichBlockSize, {EFI_SUCCESS, BlockSource::DriverBuffer, RichBlockSize}, Content::Rich,
     66 + 38, true},
    {InfoBehaviour::OwnBlock, RichBlockSize, {EFI_SUCCESS, BlockSource::ServiceBlock, RichBlockSize},
     Content::Rich, 66 + 38, true},
    // The first 0x20 bytes hold six characters of the version: "Exampl"; the
    // level-3 entry is the zero fill, no cache.
    {InfoBehaviour::PartialWrite, RichBlockSize, {EFI_SUCCESS, BlockSource::DriverBuffer, RichBlockSize},
     Content::First0x20Bytes, 66 + 6},
    {InfoBehaviour::ShortLength, 100, {EFI_SUCCESS, BlockSource::DriverBuffer, 100}, Content::Nothing, 0},
    // A buffer of 0 bytes is too small for the second call too.
    {InfoBehaviour::NoLength, 0, {EFI_BUFFER_TOO_SMALL, BlockSource::DriverBuffer, 0}, Content::Nothing, 0},
    {InfoBehaviour::SecondCallFails, RichBlockSize, {EFI_DEVICE_ERROR, BlockSource::DriverBuffer, RichBlockSize},
     Content::Nothing, 0},
    // The block 8 bytes into the buffer, its length running past the end:
    // 143 bytes readable, more than the driver reads but not the whole
    // level-3 entry.
    {InfoBehaviour::InteriorPointer, RichBlockSize, {EFI_SUCCESS, BlockSource::InsideDriverBuffer, RichBlockSize, 8},
     Content::Rich, 66 + 38},
    {InfoBehaviour::FirstCallPointer, RichBlockSize, {EFI_SUCCESS, BlockSource::FirstCallPointer, RichBlockSize},
     Content::Rich, 66 + 38, true},
};

// The allocations of a publishing run, in call order: the block, the
// processor record, then one per cache level published.
enum Allocation { BlockAllocation = 1, ProcessorRecordAllocation, Level1Allocation };

// The cache levels the driver publishes from what a behaviour hands over.
size_t LevelsPublished(const BehaviourRule &B) { return Level3Image && B.Level3 ? 3 : 2; }

// The N-th allocation failing (0: none; past the last: a call that never
// comes) with Levels cache records to publish: an error stops publishing
// there, after the cache records before it; without one, every cache record
// and the processor record are added.
struct FailureRule {
  EFI_STATUS Status;      // PublishProcessorRecords' result with a usable block
  size_t RecordsAdded;    // a prefix of L1, L2, (L3,) processor record
  int Obtained;           // the last allocation that succeeds
};

FailureRule ForFailure(int Failing, size_t Levels) {
  int Last = ProcessorRecordAllocation + static_cast<int>(Levels);
  if (Failing == 0 || Failing > Last) return {EFI_SUCCESS, Levels + 1, Last};
  if (Failing <= Level1Allocation) return {EFI_OUT_OF_RESOURCES, 0, Failing - 1};
  return {EFI_OUT_OF_RESOURCES, static_cast<size_t>(Failing - Level1Allocation), Failing - 1};
}

struct ExpectedAllocation {
  EFI_MEMORY_TYPE Type;
  size_t Size;
  bool Live;
  bool operator==(const ExpectedAllocation &) const = default;
};

struct Expectation {
  EFI_STATUS EntryStatus;
  bool PublishRuns;
  EFI_STATUS PublishStatus;
  size_t GetInfoCalls;
  std::vector<ExpectedAllocation> Allocations;  // the successful ones, in call order
  size_t RecordsAdded;
  BlockSource Block = BlockSource::Null;        // where ProcessorInfoBlock points afterwards
  size_t BlockOffset = 0;                       // into the driver's buffer, for InsideDriverBuffer
};

Expectation Expect(bool HasTable, bool HasInfo, const BehaviourRule &B, int Failing) {
  if (!HasTable) return {EFI_NOT_FOUND, false, 0, 0, {}, 0};
  if (!HasInfo) return {EFI_SUCCESS, true, EFI_NOT_FOUND, 0, {}, 0};
  if (Failing == BlockAllocation) return {EFI_SUCCESS, true, EFI_OUT_OF_RESOURCES, 1, {}, 0};
  const FailureRule F = ForFailure(Failing, LevelsPublished(B));

  // The driver's buffer stays only when the records come from it; every
  // record buffer that was obtained is released.
  const bench::BlockOutcome Outcome = bench::ExpectedBlockOutcome(B.Hands);
  Expectation E{EFI_SUCCESS, true, F.Status, 2, {{EfiRuntimeServicesData, B.BlockAllocation, Outcome.BufferKept}}, 0};
  if (!Outcome.Publishes) {
    E.PublishStatus = Outcome.Status;
    return E;
  }
  E.Block = B.Hands.Source;
  E.BlockOffset = B.Hands.Offset;
  for (int Call = ProcessorRecordAllocation; Call <= F.Obtained; Call++) {
    size_t Size = Call == ProcessorRecordAllocation ? B.ProcessorRecord : CacheRecordSize;
    E.Allocations.push_back({EfiBootServicesData, Size, false});
  }
  E.RecordsAdded = F.RecordsAdded;
  return E;
}

// The bytes the driver reads for each kind of content.
Bytes DriverView(Content C) {
  Bytes Rich = World::RichBlock();
  switch (C) {
    case Content::Rich: return Rich;
    case Content::First0x20Bytes: std::fill(Rich.begin() + 0x20, Rich.end(), 0); return Rich;
    case Content::Nothing: break;
  }
  return {};
}

// The table service's refusals: the N-th add (either kind) refused, 0: none.
// A refused cache record is not in the table, and the processor record's
// link for its level is 0xFFFF.
#ifdef PROCESSOR_SMBIOS_L3
constexpr int FailingAdds[] = {0, 1, 2, 3, 4};
#else
constexpr int FailingAdds[] = {0, 1, 2, 3};
#endif

using Case = std::tuple<bool, bool, InfoBehaviour, int, int>;

const BehaviourRule &RuleFor(InfoBehaviour Behaviour) {
  for (const BehaviourRule &R : BehaviourRules) {
    if (R.Behaviour == Behaviour) return R;
  }
  throw std::logic_error("no rule");
}

class FaultSchedule : public testing::TestWithParam<Case> {
 protected:
  void Configure(World &W) const {
    auto [HasTable, HasInfo, Behaviour, Failing, Refused] = GetParam();
    W.HasSmbiosTable = HasTable;
    W.HasProcessorInfo = HasInfo;
    W.Behaviour = Behaviour;
    W.FailAllocation = Failing;
    W.FailAdd = Refused;
  }

  Expectation Expected() const {
    auto [HasTable, HasInfo, Behaviour, Failing, Refused] = GetParam();
    (void)Refused;
    return Expect(HasTable, HasInfo, RuleFor(Behaviour), Failing);
  }

  // What a run left behind, against the expectation.
  void CheckWorld(const World &W, const Expectation &E) const {
    EXPECT_EQ(W.Faults, std::vector<std::string>{});
    EXPECT_EQ(W.GetInfoCalls.size(), E.GetInfoCalls);

    std::vector<ExpectedAllocation> Seen;
    for (const bench::Allocation &A : W.Allocations) Seen.push_back({A.Type, A.Size, !A.Freed});
    EXPECT_EQ(Seen, E.Allocations);

    // Never an address the driver released, nor one the size query left
    // behind. The service's own block is not pool the driver may free: a
    // FreePool of it is a bench fault.
    const void *Kept = ProcessorInfoBlock;
    switch (E.Block) {
      case BlockSource::Null: EXPECT_EQ(Kept, nullptr) << "ProcessorInfoBlock"; break;
      case BlockSource::DriverBuffer:
      case BlockSource::InsideDriverBuffer:
      case BlockSource::FirstCallPointer:
        ASSERT_FALSE(W.Allocations.empty());
        EXPECT_EQ(Kept, static_cast<const uint8_t *>(W.Allocations[0].Address) + E.BlockOffset)
            << "ProcessorInfoBlock";
        break;
      case BlockSource::ServiceBlock: EXPECT_EQ(Kept, W.OwnBlockAddress()) << "ProcessorInfoBlock"; break;
    }

    // E.RecordsAdded adds are made, L1, L2, processor record in that order;
    // the refused one is missing from the table.
    const int Refused = std::get<4>(GetParam());
    const size_t Levels = LevelsPublished(RuleFor(std::get<2>(GetParam())));
    const uint8_t Order[] = {7, 7, Levels == 3 ? uint8_t{7} : uint8_t{4}, 4};
    std::vector<size_t> InTable;
    for (size_t I = 0; I < E.RecordsAdded; I++) {
      if (static_cast<int>(I) + 1 != Refused) InTable.push_back(I);
    }
    EXPECT_EQ(W.AddStatuses.size(), E.RecordsAdded);
    ASSERT_EQ(W.Records.size(), InTable.size());
    for (size_t I = 0; I < W.Records.size(); I++) {
      EXPECT_EQ(W.Records[I].Type(), Order[InTable[I]]) << "record " << I;
    }
    if (E.RecordsAdded == 0) return;

    Bytes Block = DriverView(RuleFor(std::get<2>(GetParam())).Reads);
    ASSERT_EQ(W.ReservedHandles.size(), std::min<size_t>(E.RecordsAdded, Levels))
        << "a handle reserved for a record never added";
    const char *Names[] = {"L1 CACHE", "L2 CACHE", "L3 CACHE"};
    uint16_t Links[] = {0xFFFF, 0xFFFF, 0xFFFF};
    for (size_t I = 0; I < W.Records.size(); I++) {
      size_t Level = InTable[I];
      if (Level >= Levels) continue;
      Links[Level] = W.ReservedHandles[Level];
      EXPECT_EQ(W.Records[I].Bytes,
                bench::ExpectedCacheRecord(Block, 0x6D + 14 * Level, W.ReservedHandles[Level], Names[Level]));
    }
    if (E.RecordsAdded < Levels + 1 || Refused == static_cast<int>(Levels + 1)) return;
    EXPECT_EQ(W.Records.back().Bytes, bench::ExpectedProcessorRecord(Block, "AuthenticAMD", W.Records.back().Handle,
                                                                      Links[0], Links[1], Links[2]));
  }
};

TEST_P(FaultSchedule, LeavesWhatTheRulesSay) {
  const Expectation E = Expected();
  {
    SCOPED_TRACE("entry point");
    World W;
    Configure(W);
    EXPECT_EQ(W.Run(), E.EntryStatus);
    CheckWorld(W, E);
  }
  if (!E.PublishRuns) return;

  // The entry point drops the publishing routine's status, so the routine
  // runs once more on its own in a fresh world.
  SCOPED_TRACE("PublishProcessorRecords");
  World W;
  Configure(W);
  EXPECT_EQ(W.Publish(), E.PublishStatus);
  CheckWorld(W, E);
}

std::string CaseName(const testing::TestParamInfo<Case> &Info) {
  auto [HasTable, HasInfo, Behaviour, Failing, Refused] = Info.param;
  return std::string(HasTable ? "Table" : "NoTable") + (HasInfo ? "Info" : "NoInfo") + "_" +
         bench::BehaviourName(Behaviour) + "_" + (Failing == 0 ? "NoFailure" : "Alloc" + std::to_string(Failing)) +
         (Refused == 0 ? "" : "_RefusedAdd" + std::to_string(Refused));
}

INSTANTIATE_TEST_SUITE_P(AllCases, FaultSchedule,
                         testing::Combine(testing::Bool(), testing::Bool(), testing::ValuesIn(bench::AllBehaviours),
                                          testing::Values(0, 1, 2, 3, 4, 5, 6), testing::ValuesIn(FailingAdds)),
                         CaseName);

}  // namespace
