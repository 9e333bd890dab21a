// SPDX-License-Identifier: BSD-2-Clause-Patent
// Obtaining the processor information block: the two-call exchange, services
// that write less than asked, hand over a block of their own or a pointer
// into the driver's buffer, and blocks too short to read.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "ExpectedRecords.h"
#include "driver/Driver.h"

namespace bench::tests {
namespace {

using InfoBlock = DriverTest;

Bytes ZeroCacheRecord(uint16_t Handle, const char *Name) {
  return Record({{0x07, 0x13, static_cast<uint8_t>(Handle), static_cast<uint8_t>(Handle >> 8), 0x01},
                 Bytes(14, 0x00), Text(Name), {0x00, 0x00}});
}

TEST_F(InfoBlock, AsksForTheLengthThenForTheBlockInAZeroedRuntimeBuffer) {
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(W.GetInfoCalls.size(), 2u);
  ASSERT_FALSE(W.Allocations.empty());
  const Allocation &Block = W.Allocations[0];
  EXPECT_EQ(Block.Type, EfiRuntimeServicesData);
  EXPECT_EQ(Block.Size, W.Block.size());

  for (const GetInfoCall &Call : W.GetInfoCalls) {
    EXPECT_EQ(Call.This, &W.ProcessorInfo);
    EXPECT_EQ(Call.Selector, 4u);
  }
  EXPECT_EQ(W.GetInfoCalls[0].SizeIn, 0u);
  EXPECT_EQ(W.GetInfoCalls[0].BlockIn, nullptr);
  EXPECT_EQ(W.GetInfoCalls[1].SizeIn, W.Block.size());
  EXPECT_EQ(W.GetInfoCalls[1].BlockIn, Block.Address);
  // The log notes "zeroed" when every byte of the buffer is 0 as the second
  // call begins; fresh pool holds the poison byte.
  EXPECT_EQ(std::count(Log.Calls.begin(), Log.Calls.end(),
                       "GetInfo(This, 4, 151, &ProcessorInfoBlock -> #0 zeroed)"),
            1);
}

TEST_F(InfoBlock, FieldsTheServiceLeavesAloneArePublishedAsZero) {
  W.Behaviour = InfoBehaviour::PartialWrite;
  W.PartialBytes = 0x20;  // through family 2 and "Exampl" of the version text
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));
  const Bytes &R = Type4();

  EXPECT_EQ(R[0x05], 0x03) << "Processor Type, written";
  EXPECT_EQ(Word(R, 0x28), 0x0107) << "Processor Family 2, written";
  EXPECT_EQ(StructureStrings(R), (std::vector<std::string>{"P0", "AuthenticAMD", "Exampl"}));
  EXPECT_EQ(Bytes(R.begin() + 0x2A, R.begin() + 0x30), Bytes(6, 0x00)) << "the 16-bit counts";
  const uint16_t Handles[] = {Word(R, 0x1A), Word(R, 0x1C)};
  EXPECT_EQ(Handed()[0].Bytes, ZeroCacheRecord(Handles[0], "L1 CACHE"));
  EXPECT_EQ(Handed()[1].Bytes, ZeroCacheRecord(Handles[1], "L2 CACHE"));
  for (const HandedRecord &H : Handed()) EXPECT_EQ(std::count(H.Bytes.begin(), H.Bytes.end(), PoolPoison), 0);
  ExpectCleanWorld();
}

TEST_F(InfoBlock, AnAllZeroL2EntryGivesAnAllZeroL2Record) {
  W.Behaviour = InfoBehaviour::PartialWrite;
  W.PartialBytes = 0x7B;  // everything up to the level-2 entry
  W.HandlesToReserve = {0x0042, 0x1234};
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));

  EXPECT_EQ(Bytes(Handed()[0].Bytes.begin() + 5, Handed()[0].Bytes.begin() + 0x13),
            (Bytes{0x80, 0x01, 0x00, 0x02, 0x01, 0x02, 0x20, 0x00, 0x21, 0x00, 0x01, 0x04, 0x04, 0x07}));
  EXPECT_EQ(Handed()[1].Bytes, ZeroCacheRecord(0x1234, "L2 CACHE"));
  ExpectCleanWorld();
}

// A zero fill would publish a processor of type 0 with zero-sized caches.
TEST_F(InfoBlock, AFailedSecondCallPublishesNothingAndReleasesTheBuffer) {
  W.Behaviour = InfoBehaviour::SecondCallFails;
  EXPECT_EQ(W.Run(), EFI_SUCCESS) << "the entry point returns the table lookup's status";
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"LocateProtocol(SMBIOS table) -> EFI_SUCCESS",
                                                 "LocateProtocol(processor info) -> EFI_SUCCESS",
                                                 "GetInfo(This, 4, 0, &ProcessorInfoBlock -> null)",
                                                 "AllocatePool(EfiRuntimeServicesData, 151) -> #0",
                                                 "GetInfo(This, 4, 151, &ProcessorInfoBlock -> #0 zeroed)",
                                                 "FreePool(#0)"}));
  EXPECT_TRUE(W.Records.empty());
  EXPECT_EQ(W.LiveAllocations(), 0u);
  EXPECT_EQ(ProcessorInfoBlock, nullptr) << "a released address";
  ExpectCleanWorld();

  World P;
  P.Behaviour = InfoBehaviour::SecondCallFails;
  EXPECT_EQ(StatusName(P.Publish()), "EFI_DEVICE_ERROR") << "PublishProcessorRecords returns the call's error";
}

// The records of a plain run of the default world, as the table holds them.
std::vector<PublishedRecord> DefaultRecords() {
  World Reference;
  Reference.Run();
  return Reference.Records;
}

void ExpectSameRecords(const std::vector<PublishedRecord> &Got, const std::vector<PublishedRecord> &Want) {
  ASSERT_EQ(Got.size(), Want.size());
  for (size_t I = 0; I < Got.size(); I++) EXPECT_EQ(Got[I].Bytes, Want[I].Bytes) << "record " << I;
}

// The driver's buffer goes back before anything is published from the
// service's block, which stays as the service left it.
TEST_F(InfoBlock, RecordsComeFromTheServicesOwnBlockAndTheBufferIsReleased) {
  const std::vector<PublishedRecord> Want = DefaultRecords();
  W.Behaviour = InfoBehaviour::OwnBlock;
  ASSERT_EQ(W.Run(), EFI_SUCCESS);

  EXPECT_EQ(reinterpret_cast<const uint8_t *>(ProcessorInfoBlock), W.OwnBlockAddress());
  // Read from the driver's buffer instead, the records would be all zeros.
  ExpectSameRecords(W.Records, Want);

  ASSERT_GE(Log.Calls.size(), 7u);
  EXPECT_EQ(Log.Calls[4], "GetInfo(This, 4, 151, &ProcessorInfoBlock -> #0 zeroed)");
  EXPECT_EQ(Log.Calls[5], "FreePool(#0)");
  EXPECT_EQ(Log.Calls[6], "AllocatePool(EfiBootServicesData, 104) -> #1");
  EXPECT_EQ(W.LiveAllocations(), 0u);
  EXPECT_EQ(std::count(Log.Calls.begin(), Log.Calls.end(), "FreePool(service's block)"), 0);
  EXPECT_TRUE(std::equal(W.Block.begin(), W.Block.end(), W.OwnBlockAddress())) << "the service's block changed";
  ExpectCleanWorld();
}

// Services the bench does not model, in the hook after the world's answer.
void HandOverNull(CallLog &L) {
  L.AfterGetInfo = [](int Call, UINTN *, VOID **Block) {
    if (Call == 2) *Block = nullptr;
  };
}
// The second call stores the address of a block of its own of Length bytes.
void HandOverOwnBlock(CallLog &L, size_t Length) {
  auto Own = std::make_shared<Bytes>(World::RichBlock());
  Own->resize(Length);
  Own->shrink_to_fit();
  L.AfterGetInfo = [Own](int Call, UINTN *Size, VOID **Block) {
    if (Call != 2) return;
    *Block = Own->data();
    *Size = Own->size();
  };
}

// The second call moves the pointer it was given by Offset bytes (back, for
// a negative one) and reports Length.
void HandOverMoved(CallLog &L, ptrdiff_t Offset, UINTN Length) {
  L.AfterGetInfo = [Offset, Length](int Call, UINTN *Size, VOID **Block) {
    if (Call != 2) return;
    *Block = static_cast<uint8_t *>(*Block) + Offset;
    *Size = Length;
  };
}

struct LengthCase {
  const char *Name;
  std::function<void(World &, CallLog &)> Configure;
  EFI_STATUS PublishStatus;  // PublishProcessorRecords'; EFI_SUCCESS: the records are published
  size_t BlockAllocation;    // bytes the driver allocates for the block
  bool BufferKept;           // the records come from the driver's buffer, which stays
  size_t BlockOffset = 0;    // where in the kept buffer ProcessorInfoBlock points
};
void PrintTo(const LengthCase &C, std::ostream *Out) { *Out << C.Name; }

class BlockLength : public DriverTest, public ::testing::WithParamInterface<LengthCase> {};

// The bench allocates exactly what is asked, so a read past a short block is
// an ASan report in the sanitizing build. A service's own block here is the
// test's memory: a FreePool of it would be a bench fault.
TEST_P(BlockLength, DecidesWhatIsPublished) {
  const LengthCase &C = GetParam();
  const bool Published = C.PublishStatus == EFI_SUCCESS;
  const std::vector<PublishedRecord> Want = DefaultRecords();
  {
    World P;
    CallLog PLog(P);
    C.Configure(P, PLog);
    EXPECT_EQ(StatusName(P.Publish()), StatusName(C.PublishStatus)) << "PublishProcessorRecords";
  }

  C.Configure(W, Log);
  EXPECT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_FALSE(W.Allocations.empty());
  EXPECT_EQ(W.Allocations[0].Size, C.BlockAllocation);
  EXPECT_EQ(W.Allocations[0].Freed, !C.BufferKept);
  EXPECT_EQ(W.LiveAllocations(), C.BufferKept ? 1u : 0u);
  if (Published) {
    ExpectSameRecords(W.Records, Want);
    const uint8_t *Buffer = static_cast<const uint8_t *>(W.Allocations[0].Address);
    const uint8_t *From = reinterpret_cast<const uint8_t *>(ProcessorInfoBlock);
    if (C.BufferKept) {
      EXPECT_EQ(From, Buffer + C.BlockOffset) << "records from the driver's buffer";
    } else {
      EXPECT_TRUE(From != nullptr && (From < Buffer || From > Buffer + C.BlockAllocation))
          << "records from the service's block";
    }
  } else {
    EXPECT_TRUE(W.Records.empty());
    EXPECT_TRUE(W.ReservedHandles.empty());
    EXPECT_EQ(W.AllocateCalls, 1) << "only the block";
    EXPECT_EQ(ProcessorInfoBlock, nullptr) << "a released address, or a block nothing came from";
  }
  ExpectCleanWorld();
}

INSTANTIATE_TEST_SUITE_P(
    Readable, BlockLength,
    ::testing::Values(
        LengthCase{"Short100",
                   [](World &W, CallLog &) {
                     W.Behaviour = InfoBehaviour::ShortLength;
                     W.ShortLength = 100;
                   },
                   EFI_BAD_BUFFER_SIZE, 100, false},
        LengthCase{"Short136",
                   [](World &W, CallLog &) {
                     W.Behaviour = InfoBehaviour::ShortLength;
                     W.ShortLength = 136;
                   },
                   EFI_BAD_BUFFER_SIZE, 136, false},
        // Exactly what the driver reads; the level-3 entry is not needed.
        LengthCase{"Exactly137",
                   [](World &W, CallLog &) {
                     W.Behaviour = InfoBehaviour::ShortLength;
                     W.ShortLength = 137;
                   },
                   EFI_SUCCESS, 137, true},
        // A zero-byte buffer, which the second call then finds too small.
        LengthCase{"NoLength", [](World &W, CallLog &) { W.Behaviour = InfoBehaviour::NoLength; },
                   EFI_BUFFER_TOO_SMALL, 0, false},
        LengthCase{"NullBlockAfterSecondCall", [](World &, CallLog &L) { HandOverNull(L); }, EFI_BAD_BUFFER_SIZE,
                   151, false},
        LengthCase{"OwnBlockOf136", [](World &, CallLog &L) { HandOverOwnBlock(L, 136); }, EFI_BAD_BUFFER_SIZE,
                   151, false},
        // The service's own block is long enough even where the first
        // reported length was not.
        LengthCase{"OwnBlockAfterShortAllocation",
                   [](World &W, CallLog &L) {
                     W.Behaviour = InfoBehaviour::ShortLength;
                     W.ShortLength = 100;
                     HandOverOwnBlock(L, 151);
                   },
                   EFI_SUCCESS, 100, false},
        // The driver's own buffer is as long as it allocated, whatever the
        // second call then reports.
        LengthCase{"OwnBufferWithSmallerSecondSize",
                   [](World &, CallLog &L) {
                     L.AfterGetInfo = [](int Call, UINTN *Size, VOID **) {
                       if (Call == 2) *Size = 100;
                     };
                   },
                   EFI_SUCCESS, 151, true},
        // Inside the driver's buffer is the driver's buffer, read to its
        // end whatever length is reported: 143 bytes are left here.
        LengthCase{"InsideTheBufferRunningPastItsEnd",
                   [](World &W, CallLog &) {
                     W.Behaviour = InfoBehaviour::InteriorPointer;
                     W.InteriorOffset = 8;
                   },
                   EFI_SUCCESS, 151, true, 8},
        LengthCase{"InsideTheBufferWith136BytesLeft",
                   [](World &W, CallLog &) {
                     W.Behaviour = InfoBehaviour::InteriorPointer;
                     W.InteriorOffset = 15;
                   },
                   EFI_BAD_BUFFER_SIZE, 151, false},
        LengthCase{"AtTheBuffersEnd", [](World &, CallLog &L) { HandOverMoved(L, 151, 151); },
                   EFI_BAD_BUFFER_SIZE, 151, false},
        // A block of the service's that runs into the driver's buffer ends
        // where the buffer begins, so released memory is never read.
        LengthCase{"ServiceBlockRunningIntoTheBuffer", [](World &, CallLog &L) { HandOverMoved(L, -8, 151); },
                   EFI_BAD_BUFFER_SIZE, 151, false},
        // The size query's pointer is the allocation's to replace.
        LengthCase{"PointerFromTheSizeQuery",
                   [](World &W, CallLog &) { W.Behaviour = InfoBehaviour::FirstCallPointer; }, EFI_SUCCESS, 151,
                   true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A service that fills the buffer and then hands over a pointer one byte
// into it, with a length one byte less: the records come from the bytes
// there, and the buffer they come from stays.
TEST_F(InfoBlock, APointerOneByteIntoTheBufferIsReadFromTheBufferWhichStays) {
  W.HandlesToReserve = {0x0042, 0x1234};
  Log.AfterGetInfo = [](int Call, UINTN *Size, VOID **Block) {
    if (Call != 2) return;
    *Block = static_cast<uint8_t *>(*Block) + 1;
    *Size -= 1;
  };
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_FALSE(W.Allocations.empty());
  const uint8_t *Buffer = static_cast<const uint8_t *>(W.Allocations[0].Address);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(ProcessorInfoBlock), Buffer + 1);
  EXPECT_FALSE(W.Allocations[0].Freed);
  EXPECT_EQ(W.LiveAllocations(), 1u);

  const Bytes Rich = World::RichBlock();
  const Bytes Seen(Rich.begin() + 1, Rich.end());
  ASSERT_EQ(W.Records.size(), 3u);
  EXPECT_EQ(W.Records[0].Bytes, ExpectedCacheRecord(Seen, 0x6D, 0x0042, "L1 CACHE"));
  EXPECT_EQ(W.Records[1].Bytes, ExpectedCacheRecord(Seen, 0x7B, 0x1234, "L2 CACHE"));
  EXPECT_EQ(W.Records[2].Bytes, ExpectedProcessorRecord(Seen, "AuthenticAMD", W.Records[2].Handle, 0x0042, 0x1234));
  ExpectCleanWorld();
}

// A size query may store a pointer as well as the length. When the block's
// allocation then fails, that pointer must not stay behind.
TEST_F(InfoBlock, AFailedBlockAllocationLeavesNoPointerFromTheSizeQuery) {
  W.FailAllocation = 1;
  W.Behaviour = InfoBehaviour::FirstCallPointer;
  EXPECT_EQ(W.Run(), EFI_SUCCESS);
  EXPECT_EQ(ProcessorInfoBlock, nullptr);
  EXPECT_TRUE(W.Records.empty());
  EXPECT_EQ(W.GetInfoCalls.size(), 1u);
  ExpectCleanWorld();

  World P;
  P.FailAllocation = 1;
  P.Behaviour = InfoBehaviour::FirstCallPointer;
  EXPECT_EQ(StatusName(P.Publish()), "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(ProcessorInfoBlock, nullptr);
}

}  // namespace
}  // namespace bench::tests
