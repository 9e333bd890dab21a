// SPDX-License-Identifier: BSD-2-Clause-Patent
// The publishing sequence: the calls in their order, the handles that link
// the records, what memory stays behind, and where each failure stops it.
#include <functional>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "driver/Driver.h"

namespace bench {
void PrintTo(InfoBehaviour Behaviour, std::ostream *Out) { *Out << BehaviourName(Behaviour); }
}  // namespace bench

namespace bench::tests {
namespace {

using Calls = std::vector<std::string>;

Calls Join(std::initializer_list<Calls> Parts) {
  Calls All;
  for (const Calls &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

const Calls BothServicesLocated = {
    "LocateProtocol(SMBIOS table) -> EFI_SUCCESS",
    "LocateProtocol(processor info) -> EFI_SUCCESS",
};
const Calls BlockObtained = {
    "GetInfo(This, 4, 0, &ProcessorInfoBlock -> null)",
    "AllocatePool(EfiRuntimeServicesData, 151) -> #0",
    "GetInfo(This, 4, 151, &ProcessorInfoBlock -> #0 zeroed)",
};
const Calls L1Published = {
    "AllocatePool(EfiBootServicesData, 29) -> #2",
    "ReserveHandle() -> 0x0042",
    "AddRecordWithHandle(0x0042, #2, 29)",
    "FreePool(#2)",
};
// With HandlesToReserve = {0x0042, 0x1234} and nothing failing.
const Calls WholeSequence = Join({BothServicesLocated, BlockObtained,
                                  {"AllocatePool(EfiBootServicesData, 104) -> #1"},
                                  L1Published,
                                  {"AllocatePool(EfiBootServicesData, 29) -> #3",
                                   "ReserveHandle() -> 0x1234",
                                   "AddRecordWithHandle(0x1234, #3, 29)",
                                   "FreePool(#3)",
                                   "AddRecord(#1, 104)",
                                   "FreePool(#1)"}});

using Publishing = DriverTest;

TEST_F(Publishing, CachesGoInBeforeTheProcessorRecordEachFreedOnceAdded) {
  W.HandlesToReserve = {0x0042, 0x1234};
  EXPECT_EQ(W.Run(), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls, WholeSequence);
  ExpectCleanWorld();
}

TEST_F(Publishing, ProcessorRecordLinksTheReservedHandlesInCallOrder) {
  W.HandlesToReserve = {0x0042, 0x1234};
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));
  EXPECT_EQ(W.ReservedHandles, (std::vector<uint16_t>{0x0042, 0x1234}));

  const HandedRecord &L1 = Handed()[0], &L2 = Handed()[1], &Processor = Handed()[2];
  EXPECT_EQ(StructureStrings(L1.Bytes), std::vector<std::string>{"L1 CACHE"});
  EXPECT_EQ(StructureStrings(L2.Bytes), std::vector<std::string>{"L2 CACHE"});
  EXPECT_TRUE(L1.WithHandle);
  EXPECT_EQ(L1.Handle, 0x0042);
  EXPECT_EQ(L1.OwnHandle(), 0x0042);
  EXPECT_TRUE(L2.WithHandle);
  EXPECT_EQ(L2.Handle, 0x1234);
  EXPECT_EQ(L2.OwnHandle(), 0x1234);
  EXPECT_FALSE(Processor.WithHandle);
  EXPECT_EQ(Processor.OwnHandle(), 0) << "the table chooses";

  EXPECT_EQ(Word(Processor.Bytes, 0x1A), 0x0042);
  EXPECT_EQ(Word(Processor.Bytes, 0x1C), 0x1234);
  EXPECT_EQ(Word(Processor.Bytes, 0x1E), 0xFFFF);
  ASSERT_EQ(W.Records.size(), 3u);
  EXPECT_EQ(W.Records[0].Handle, 0x0042);
  EXPECT_EQ(W.Records[1].Handle, 0x1234);
  ExpectCleanWorld();
}

TEST_F(Publishing, OnlyTheBlockStaysAllocated) {
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(W.Allocations.size(), 4u);

  const Allocation &Block = W.Allocations[0];
  EXPECT_EQ(Block.Type, EfiRuntimeServicesData);
  EXPECT_EQ(Block.Size, W.Block.size());
  EXPECT_FALSE(Block.Freed);
  EXPECT_EQ(static_cast<void *>(ProcessorInfoBlock), Block.Address);

  const size_t RecordSizes[] = {104, 29, 29};
  for (size_t I = 1; I < 4; I++) {
    SCOPED_TRACE("allocation #" + std::to_string(I));
    EXPECT_EQ(W.Allocations[I].Type, EfiBootServicesData);
    EXPECT_EQ(W.Allocations[I].Size, RecordSizes[I - 1]);
    EXPECT_TRUE(W.Allocations[I].Freed);
  }
  for (const HandedRecord &R : Handed()) EXPECT_TRUE(R.BufferLive) << "freed before it was added";
  EXPECT_EQ(W.LiveAllocations(), 1u);
  ExpectCleanWorld();
}

// A warning is success: the lookup's warning is what the entry point
// returns, and publishing goes ahead.
TEST_F(Publishing, WarningsFromTheLookupsCountAsSuccess) {
  constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
  for (const std::string Warned : {"SMBIOS table", "processor info"}) {
    SCOPED_TRACE(Warned);
    World Warning;
    CallLog WarningLog(Warning);
    WarningLog.AfterLocate = [Warned](const std::string &Protocol, EFI_STATUS Status) {
      return Protocol == Warned ? EFI_WARN_UNKNOWN_GLYPH : Status;
    };
    EXPECT_EQ(Warning.Run(), Warned == "SMBIOS table" ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS);
    EXPECT_EQ(Warning.Records.size(), 3u);
    EXPECT_TRUE(Warning.Faults.empty()) << ::testing::PrintToString(Warning.Faults);
  }
}

// A cache record the table refuses is not in the table, so the processor
// record's link for its level says "no record" rather than name its handle,
// which is nobody's or, where another producer took it, that producer's.
struct RefusedAdd {
  const char *Name;
  std::function<void(World &)> Configure;
  std::vector<std::string> TableHolds;  // the driver's records, socket designations in add order
  uint16_t L1Link, L2Link;              // in the processor record handed over
};
void PrintTo(const RefusedAdd &C, std::ostream *Out) { *Out << C.Name; }

class RefusedAdds : public DriverTest, public ::testing::WithParamInterface<RefusedAdd> {};

TEST_P(RefusedAdds, LinkOnlyRecordsInTheTable) {
  const RefusedAdd &C = GetParam();
  W.HandlesToReserve = {0x0042, 0x1234};
  C.Configure(W);
  EXPECT_EQ(W.Run(), EFI_SUCCESS);

  std::vector<std::string> Holds;
  for (const PublishedRecord *R : W.DriverRecords()) Holds.push_back(StructureStrings(R->Bytes).at(0));
  EXPECT_EQ(Holds, C.TableHolds);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4})) << "a refused record does not stop publishing";
  const Bytes &Processor = Handed()[2].Bytes;
  EXPECT_EQ(Hex16(Word(Processor, 0x1A)), Hex16(C.L1Link));
  EXPECT_EQ(Hex16(Word(Processor, 0x1C)), Hex16(C.L2Link));
  EXPECT_EQ(Hex16(Word(Processor, 0x1E)), Hex16(0xFFFF));
  EXPECT_EQ(W.LiveAllocations(), 1u) << "every record buffer is released, refused or not";
  ExpectCleanWorld();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAdds,
    ::testing::Values(
        RefusedAdd{"L1Refused", [](World &W) { W.FailAdd = 1; }, {"L2 CACHE", "P0"}, 0xFFFF, 0x1234},
        RefusedAdd{"L2Refused", [](World &W) { W.FailAdd = 2; }, {"L1 CACHE", "P0"}, 0x0042, 0xFFFF},
        RefusedAdd{"BothRefused",
                   [](World &W) {
                     W.FailAdd = 1;
                     W.TakenByOthers = {0x1234};
                   },
                   {"P0"}, 0xFFFF, 0xFFFF},
        // Another producer added under the handle the driver had reserved;
        // the firmware's table then refuses the driver's add.
        RefusedAdd{"L1HandleTakenByAnotherProducer", [](World &W) { W.TakenByOthers = {0x0042}; },
                   {"L2 CACHE", "P0"}, 0xFFFF, 0x1234},
        RefusedAdd{"L2HandleTakenByAnotherProducer", [](World &W) { W.TakenByOthers = {0x1234}; },
                   {"L1 CACHE", "P0"}, 0x0042, 0xFFFF},
        // A warning is success: the record is in the table.
        RefusedAdd{"L1AddedWithAWarning",
                   [](World &W) {
                     W.FailAdd = 1;
                     W.FailAddStatus = 1;
                   },
                   {"L1 CACHE", "L2 CACHE", "P0"}, 0x0042, 0x1234},
        // The processor record itself refused: the cache records stay.
        RefusedAdd{"ProcessorRecordRefused", [](World &W) { W.FailAdd = 3; }, {"L1 CACHE", "L2 CACHE"}, 0x0042,
                   0x1234}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Where publishing stops: what the table holds and what memory is left.
struct StopCase {
  const char *Name;
  std::function<void(World &)> Configure;
  EFI_STATUS EntryStatus;
  EFI_STATUS PublishStatus;  // unused when there is no table service
  Calls Expected;
  std::vector<std::string> TableHolds;  // socket designations, in add order
  bool BlockStaysLive;
};
void PrintTo(const StopCase &C, std::ostream *Out) { *Out << C.Name; }

class PublishingStops : public DriverTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PublishingStops, LeavesTheTableAndPool) {
  const StopCase &C = GetParam();
  W.HandlesToReserve = {0x0042, 0x1234};
  C.Configure(W);
  EXPECT_EQ(W.Run(), C.EntryStatus);
  EXPECT_EQ(Log.Calls, C.Expected);

  std::vector<std::string> Holds;
  for (const PublishedRecord &R : W.Records) Holds.push_back(StructureStrings(R.Bytes).at(0));
  EXPECT_EQ(Holds, C.TableHolds);
  if (C.BlockStaysLive) {
    ASSERT_EQ(W.LiveAllocations(), 1u);
    EXPECT_FALSE(W.Allocations[0].Freed);
    EXPECT_EQ(W.Allocations[0].Type, EfiRuntimeServicesData);
  } else {
    EXPECT_EQ(W.LiveAllocations(), 0u);
  }
  ExpectCleanWorld();

  if (W.HasSmbiosTable) {
    World P;
    P.HandlesToReserve = W.HandlesToReserve;
    C.Configure(P);
    EXPECT_EQ(StatusName(P.Publish()), StatusName(C.PublishStatus)) << "PublishProcessorRecords";
    ASSERT_EQ(P.Records.size(), W.Records.size());
    for (size_t I = 0; I < P.Records.size(); I++) EXPECT_EQ(P.Records[I].Bytes, W.Records[I].Bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FailurePoints, PublishingStops,
    ::testing::Values(
        StopCase{"NoTableService", [](World &W) { W.HasSmbiosTable = false; }, EFI_NOT_FOUND, EFI_NOT_FOUND,
                 {"LocateProtocol(SMBIOS table) -> EFI_NOT_FOUND"}, {}, false},
        StopCase{"NoProcessorInfoService", [](World &W) { W.HasProcessorInfo = false; }, EFI_SUCCESS,
                 EFI_NOT_FOUND,
                 {"LocateProtocol(SMBIOS table) -> EFI_SUCCESS",
                  "LocateProtocol(processor info) -> EFI_NOT_FOUND"},
                 {}, false},
        StopCase{"BlockAllocationFails", [](World &W) { W.FailAllocation = 1; }, EFI_SUCCESS,
                 EFI_OUT_OF_RESOURCES,
                 Join({BothServicesLocated,
                       {"GetInfo(This, 4, 0, &ProcessorInfoBlock -> null)",
                        "AllocatePool(EfiRuntimeServicesData, 151) -> EFI_OUT_OF_RESOURCES"}}),
                 {}, false},
        StopCase{"ProcessorRecordAllocationFails", [](World &W) { W.FailAllocation = 2; }, EFI_SUCCESS,
                 EFI_OUT_OF_RESOURCES,
                 Join({BothServicesLocated, BlockObtained,
                       {"AllocatePool(EfiBootServicesData, 104) -> EFI_OUT_OF_RESOURCES"}}),
                 {}, true},
        // No handle is reserved for a record whose buffer does not exist, and
        // the processor record's buffer goes back to the pool.
        StopCase{"L1AllocationFails", [](World &W) { W.FailAllocation = 3; }, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
                 Join({BothServicesLocated, BlockObtained,
                       {"AllocatePool(EfiBootServicesData, 104) -> #1",
                        "AllocatePool(EfiBootServicesData, 29) -> EFI_OUT_OF_RESOURCES",
                        "FreePool(#1)"}}),
                 {}, true},
        StopCase{"L2AllocationFails", [](World &W) { W.FailAllocation = 4; }, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
                 Join({BothServicesLocated, BlockObtained,
                       {"AllocatePool(EfiBootServicesData, 104) -> #1"},
                       L1Published,
                       {"AllocatePool(EfiBootServicesData, 29) -> EFI_OUT_OF_RESOURCES",
                        "FreePool(#1)"}}),
                 {"L1 CACHE"}, true},
        StopCase{"NothingFails", [](World &) {}, EFI_SUCCESS, EFI_SUCCESS,
                 WholeSequence,
                 {"L1 CACHE", "L2 CACHE", "P0"}, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Whatever the processor information service does, the driver keeps its
// buffer only when the records come from it, never points at released
// memory, and hands over nothing malformed. Each behaviour's row says where
// the records must come from in the default world, so a run that wrongly
// publishes nothing fails as surely as one that publishes from the wrong
// place.
enum class RecordsFrom { Nothing, Buffer, ServiceBlock };
struct ServiceRule {
  InfoBehaviour Behaviour;
  RecordsFrom From;
  size_t Offset = 0;  // into the buffer, where ProcessorInfoBlock points
};
const ServiceRule ServiceRules[] = {
    {InfoBehaviour::Normal, RecordsFrom::Buffer},
    {InfoBehaviour::OwnBlock, RecordsFrom::ServiceBlock},
    {InfoBehaviour::PartialWrite, RecordsFrom::Buffer},
    {InfoBehaviour::ShortLength, RecordsFrom::Nothing},
    {InfoBehaviour::NoLength, RecordsFrom::Nothing},
    {InfoBehaviour::SecondCallFails, RecordsFrom::Nothing},
    {InfoBehaviour::InteriorPointer, RecordsFrom::Buffer, 8},
    {InfoBehaviour::FirstCallPointer, RecordsFrom::Buffer},
};

class EveryService : public DriverTest, public ::testing::WithParamInterface<InfoBehaviour> {};

TEST_P(EveryService, KeepsTheBufferOnlyWhenRecordsComeFromIt) {
  const ServiceRule *Rule = nullptr;
  for (const ServiceRule &R : ServiceRules) {
    if (R.Behaviour == GetParam()) Rule = &R;
  }
  ASSERT_NE(Rule, nullptr) << "no rule for this behaviour";
  W.Behaviour = GetParam();
  EXPECT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_FALSE(W.Allocations.empty());
  const Allocation &Buffer = W.Allocations[0];
  EXPECT_EQ(Buffer.Type, EfiRuntimeServicesData);

  const void *Kept = ProcessorInfoBlock;
  EXPECT_EQ(W.Records.size(), Rule->From == RecordsFrom::Nothing ? 0u : 3u);
  switch (Rule->From) {
    case RecordsFrom::Nothing: EXPECT_EQ(Kept, nullptr); break;
    case RecordsFrom::Buffer: EXPECT_EQ(Kept, static_cast<const uint8_t *>(Buffer.Address) + Rule->Offset); break;
    case RecordsFrom::ServiceBlock: EXPECT_EQ(Kept, W.OwnBlockAddress()); break;
  }
  EXPECT_EQ(Buffer.Freed, Rule->From != RecordsFrom::Buffer);
  EXPECT_EQ(W.LiveAllocations(), Rule->From == RecordsFrom::Buffer ? 1u : 0u);
  ExpectCleanWorld();
}

INSTANTIATE_TEST_SUITE_P(Behaviours, EveryService, ::testing::ValuesIn(AllBehaviours),
                         [](const auto &Info) { return std::string(BehaviourName(Info.param)); });

}  // namespace
}  // namespace bench::tests
