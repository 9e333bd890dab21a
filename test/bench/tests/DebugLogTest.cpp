// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug build's lines, read on the bench: the driver's sources built with
// the log on, writing to a sink here instead of the port. One row per form
// the driver can take, with the lines that must say so, in order.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeWorld.h"

namespace {

using bench::InfoBehaviour;
using bench::World;
using Lines = std::vector<std::string>;

// Collects the raw bytes of one load. LogOf empties it before each run, so no test sees another's
// output.
std::string Sink;

}  // namespace

// QEMU's debug console takes every byte at once: nothing is read first.
extern "C" UINT8 DebugPortIn(UINT16 Port) {
  // The failure is not fatal: the load carries on and its lines can still be compared.
  ADD_FAILURE() << "read from port " << Port;
  return 0;
}
// Takes the place of the port write in the driver's log. A byte sent to a wrong port fails the
// test but is still kept, so the text stays whole.
extern "C" VOID DebugPortOut(UINT16 Port, UINT8 Byte) {
  EXPECT_EQ(Port, 0x402);
  Sink.push_back(static_cast<char>(Byte));
}

namespace {

// Runs the driver once on W, already configured by the caller, and splits what it wrote into
// lines. The result of Run is ignored, since some forms expect the entry point to fail.
Lines LogOf(World &W) {
  Sink.clear();
  W.Run();
  Lines All;
  std::istringstream In(Sink);
  for (std::string Line; std::getline(In, Line);) All.push_back(Line);
  // getline returns a last line with or without its newline, so the split alone would hide a
  // missing one.
  EXPECT_TRUE(Sink.empty() || Sink.back() == '\n') << "a line without its end";
  return All;
}

// Want appears in Got in order, other lines between allowed.
bool InOrder(const Lines &Got, const Lines &Want) {
  // Next is the first wanted line not yet seen. One line of Got can satisfy only one wanted line,
  // so a line listed twice must appear twice. An empty Want matches any log.
  size_t Next = 0;
  for (const std::string &Line : Got) {
    if (Next < Want.size() && Line == Want[Next]) Next++;
  }
  return Next == Want.size();
}

TEST(DebugLog, NamesEveryStepStatusAndRecordOfAPlainLoad) {
  World W;
  // The two type 7 records take these in turn, which puts 0x0042 before 0x1234 in the expected
  // lines.
  W.HandlesToReserve = {0x0042, 0x1234};
  // Compares the whole list, unlike InOrder, so an extra, missing or reordered line fails here.
  EXPECT_EQ(LogOf(W), (Lines{"driver: start",
                             "driver: SMBIOS table service: Success",
                             "driver: processor information service: Success",
                             "driver: GetInfo size query: Buffer Too Small, size 151",
                             "driver: block buffer of 151 bytes",
                             "driver: GetInfo block: Success, size 151",
                             "driver: processor record of 104 bytes",
                             "driver: added type 7 handle 0x0042 length 29: Success",
                             "driver: added type 7 handle 0x1234 length 29: Success",
                             "driver: added type 4 length 104, handle the service's: Success",
                             "driver: publishing: Success",
                             "driver: entry point returns Success"}));
  EXPECT_EQ(W.Records.size(), 3u) << "the log changes nothing the driver does";
  EXPECT_TRUE(W.Faults.empty());
}

// Replaces the world's GetInfo in the NullBlock case. It lets the world answer, then clears the
// block pointer on the second call, the one after the size query. The status is passed on
// unchanged, so the driver has to notice the null pointer by itself.
EFI_STATUS EFIAPI HandOverNull(PROCESSOR_INFO_PROTOCOL *This, UINTN Selector, UINTN *Size, VOID **Block) {
  EFI_STATUS Status = bench::CurrentWorld()->GetInfo(This, Selector, Size, Block);
  if (bench::CurrentWorld()->GetInfoCalls.size() == 2) *Block = nullptr;
  return Status;
}

// One way to set up the world and the lines the load must then write. Name also becomes the test's
// name, so it must be unique and made of letters, digits or underscores.
struct FormCase {
  const char *Name;
  std::function<void(World &)> Configure;
  Lines Want;
};
// googletest finds this by argument-dependent lookup, so it must stay in FormCase's namespace;
// without it a failing case would print as raw bytes.
void PrintTo(const FormCase &C, std::ostream *Out) { *Out << C.Name; }

class DebugLogForm : public testing::TestWithParam<FormCase> {};

TEST_P(DebugLogForm, IsNamed) {
  World W;
  GetParam().Configure(W);
  Lines Got = LogOf(W);
  EXPECT_TRUE(InOrder(Got, GetParam().Want)) << testing::PrintToString(Got);
  // Holds for the failing forms too: giving up early must not make the driver do anything the
  // world counts as a fault.
  EXPECT_TRUE(W.Faults.empty()) << testing::PrintToString(W.Faults);
}

// The sizes follow from the setup. A pointer 8 bytes into the 151-byte buffer leaves 143. A record
// without a version string takes 65 bytes, and a version adds its length and a NUL: 76 characters
// give 65 + 77 = 142. FailAllocation counts from 1, so 1 hits the block buffer and 3 the first
// 29-byte record. A publishing error still lets the entry point return Success; only a missing
// table service makes it fail.
INSTANTIATE_TEST_SUITE_P(
    Forms, DebugLogForm,
    testing::Values(
        FormCase{"SecondCallFails", [](World &W) { W.Behaviour = InfoBehaviour::SecondCallFails; },
                 {"driver: GetInfo block: Device Error, size 151", "driver: second call failed: nothing published",
                  "driver: block buffer released", "driver: publishing: Device Error",
                  "driver: entry point returns Success"}},
        FormCase{"OwnBlock", [](World &W) { W.Behaviour = InfoBehaviour::OwnBlock; },
                 {"driver: service's own block of 151 bytes: records come from it", "driver: block buffer released",
                  "driver: processor record of 104 bytes", "driver: publishing: Success"}},
        FormCase{"InteriorPointer", [](World &W) { W.Behaviour = InfoBehaviour::InteriorPointer; },
                 {"driver: block 8 bytes into the buffer: 143 bytes readable", "driver: processor record of 104 bytes",
                  "driver: publishing: Success"}},
        FormCase{"NullBlock", [](World &W) { W.ProcessorInfo.GetInfo = HandOverNull; },
                 {"driver: null block: nothing published", "driver: block buffer released",
                  "driver: publishing: Bad Buffer Size"}},
        FormCase{"ShortBlock",
                 [](World &W) {
                   // ShortLength needs both settings: the behaviour picks the form, and the number
                   // is the block length that the driver must report and reject.
                   W.Behaviour = InfoBehaviour::ShortLength;
                   W.ShortLength = 100;
                 },
                 {"driver: short block of 100 bytes: nothing published", "driver: block buffer released",
                  "driver: publishing: Bad Buffer Size"}},
        FormCase{"EmptyVersion", [](World &W) { World::SetVersion(W.Block, ""); },
                 {"driver: empty version: no version string", "driver: processor record of 65 bytes"}},
        FormCase{"VersionWithoutNul", [](World &W) { World::SetVersion(W.Block, std::string(77, 'V')); },
                 {"driver: version without NUL: its first 76 bytes taken", "driver: processor record of 142 bytes"}},
        FormCase{"BlockAllocationFails", [](World &W) { W.FailAllocation = 1; },
                 {"driver: allocation failure: block buffer of 151 bytes: Out of Resources",
                  "driver: publishing: Out of Resources"}},
        FormCase{"Level1AllocationFails", [](World &W) { W.FailAllocation = 3; },
                 {"driver: processor record of 104 bytes",
                  "driver: allocation failure: record of 29 bytes: Out of Resources",
                  "driver: publishing: Out of Resources"}},
        FormCase{"NoProcessorInfoService", [](World &W) { W.HasProcessorInfo = false; },
                 {"driver: processor information service: Not Found", "driver: publishing: Not Found",
                  "driver: entry point returns Success"}},
        FormCase{"NoTableService", [](World &W) { W.HasSmbiosTable = false; },
                 {"driver: SMBIOS table service: Not Found", "driver: entry point returns Not Found"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A 76-character version with its NUL is no odd form.
TEST(DebugLog, SaysNothingOfAVersionThatEndsInItsArea) {
  World W;
  World::SetVersion(W.Block, std::string(76, 'V'));
  // Both odd version forms contain the word "version" in their lines, so its absence rules out
  // either one.
  for (const std::string &Line : LogOf(W)) EXPECT_EQ(Line.find("version"), std::string::npos) << Line;
}

}  // namespace
