// SPDX-License-Identifier: BSD-2-Clause-Patent
// The VM policy as a caller of the two protocols sees it: the CPUID service
// (ProcessorSmbiosPkg/CpuidProcessorInfoDxe, built for the host as a module loaded
// afresh for each case) and the C table adapter, on the fake firmware, in a
// table that holds the hypervisor's processor record (or one a socket). The
// hypervisor's record goes only once a replacement processor record is in
// the table; until then, and whenever that add fails, it stays.
#include <dlfcn.h>

#include "FakeFirmware.h"
#include "Protocol/ProcessorInfo.h"

namespace {

using namespace fake;

constexpr EFI_GUID PROCESSOR_INFO_GUID = PROCESSOR_INFO_PROTOCOL_GUID;
constexpr UINT16 HYPERVISOR_RECORD = 0x0400;

typedef EFI_STATUS(EFIAPI *ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The service's module, loaded for one case: its statics start at zero.
class Service {
public:
  Service() {
    Module = dlopen(CPUID_SERVICE_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(Module, nullptr) << dlerror();
  }
  ~Service() {
    if (Module != nullptr) {
      dlclose(Module);
    }
  }
  EFI_STATUS Start(World &W) {
    auto Entry = reinterpret_cast<ENTRY_POINT>(dlsym(Module, "CpuidProcessorInfoEntryPoint"));
    EXPECT_NE(Entry, nullptr);
    return Entry(reinterpret_cast<EFI_HANDLE>(0x5678), &W.St);
  }

private:
  VOID *Module = nullptr;
};

enum class Step {
  SizeQuery,         // GetInfo with no buffer
  HandOver,          // GetInfo into the caller's buffer
  AddCache,          // AddRecordWithHandle, a type 7 record, at a reserved handle
  AddOther,          // AddRecord, a type 1 record
  ProcessorRefused,  // AddRecord, a type 4 record the firmware refuses
  ProcessorKept,     // AddRecord, a type 4 record the firmware keeps but reports failed
  ProcessorMalformed,// AddRecord, a type 4 record whose strings do not end at its length
  AddProcessor,      // AddRecord, a type 4 record
  ProcessorAtHandle, // AddRecordWithHandle, a type 4 record at a reserved handle
  ReadyToBoot,       // the boot manager signals ReadyToBoot
  HandOverNoEvent,   // GetInfo into the caller's buffer, the service's event not to be had
  ProcessorNoPool,   // AddRecord, a type 4 record, at SMBIOS 2.6 with the adapter's copy not to be had
};

const char *StepName(Step S) {
  static const char *Names[] = {"SizeQuery",          "HandOver",     "AddCache",          "AddOther",
                                "ProcessorRefused",   "ProcessorKept", "ProcessorMalformed", "AddProcessor",
                                "ProcessorAtHandle", "ReadyToBoot",  "HandOverNoEvent", "ProcessorNoPool"};
  return Names[static_cast<int>(S)];
}

struct PolicyCase {
  const char *Name;
  UINTN Sockets;
  // Each step, and whether the hypervisor's record (every one of them) is in
  // the table after it.
  std::vector<std::pair<Step, bool>> Steps;
};

VOID PrintTo(const PolicyCase &Case, std::ostream *Out) { *Out << Case.Name; }

class VmPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(VmPolicy, RemovesTheHypervisorsRecordOnceReplaced) {
  World W(2, 8);
  for (UINTN Socket = 0; Socket < GetParam().Sockets; Socket++) {
    W.Put(static_cast<UINT16>(HYPERVISOR_RECORD + Socket), 4);
  }
  W.Put(0x0100, 1);
  W.Start();
  Service S;
  ASSERT_EQ(S.Start(W), EFI_SUCCESS);
  auto *Info = W.InstalledInterface<PROCESSOR_INFO_PROTOCOL>(PROCESSOR_INFO_GUID);
  ASSERT_NE(Info, nullptr);
  std::vector<UINT16> Hypervisors = W.Handles(4);

  std::vector<UINT8> Buffer(4096, 0);
  for (const auto &[Step, Stays] : GetParam().Steps) {
    UINT16 Handle = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    std::vector<UINT8> Processor = Record(4, {"P0", "Vendor", "Version"}, 44);
    switch (Step) {
    case Step::SizeQuery:
    case Step::HandOver:
    case Step::HandOverNoEvent: {
      UINTN Size = Step == Step::SizeQuery ? 0 : Buffer.size();
      VOID *Block = Step == Step::SizeQuery ? nullptr : Buffer.data();
      W.FailAllocations = Step == Step::HandOverNoEvent;
      Status = Info->GetInfo(Info, PROCESSOR_INFO_SELECTOR, &Size, &Block);
      W.FailAllocations = false;
      if (GetParam().Sockets > 1) {
        EXPECT_EQ(Size, 0u) << "more sockets than one block describes";
        EXPECT_TRUE(EFI_ERROR(Status));
      } else if (Step != Step::SizeQuery) {
        EXPECT_EQ(Status, EFI_SUCCESS);
      }
      break;
    }
    case Step::AddCache: {
      std::vector<UINT8> Cache = Record(7, {"L1 CACHE"}, 15);
      Handle = mSmbiosTableAdapter.ReserveHandle();
      Cache[2] = Handle & 0xFF;
      Cache[3] = Handle >> 8;
      EXPECT_EQ(mSmbiosTableAdapter.AddRecordWithHandle(Handle, Cache.data(), static_cast<UINT16>(Cache.size())),
                EFI_SUCCESS);
      break;
    }
    case Step::AddOther: {
      std::vector<UINT8> Other = Record(1, {"System"});
      EXPECT_EQ(mSmbiosTableAdapter.AddRecord(Other.data(), static_cast<UINT16>(Other.size())), EFI_SUCCESS);
      break;
    }
    case Step::ProcessorRefused:
    case Step::ProcessorKept:
      (Step == Step::ProcessorRefused ? W.RefuseNextAdd : W.KeepNextFailedAdd) = true;
      EXPECT_TRUE(EFI_ERROR(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size()))));
      break;
    case Step::ProcessorMalformed:
      EXPECT_EQ(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size() - 1)),
                EFI_INVALID_PARAMETER);
      break;
    case Step::AddProcessor:
      EXPECT_EQ(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size())), EFI_SUCCESS);
      break;
    case Step::ProcessorAtHandle:
      Handle = mSmbiosTableAdapter.ReserveHandle();
      Processor[2] = Handle & 0xFF;
      Processor[3] = Handle >> 8;
      EXPECT_EQ(
          mSmbiosTableAdapter.AddRecordWithHandle(Handle, Processor.data(), static_cast<UINT16>(Processor.size())),
          EFI_SUCCESS);
      break;
    case Step::ReadyToBoot:
      W.SignalGroup(READY_TO_BOOT_GUID);
      break;
    case Step::ProcessorNoPool:
      W.Protocol.MinorVersion = 6;
      W.FailAllocations = true;
      EXPECT_EQ(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size())),
                EFI_OUT_OF_RESOURCES);
      W.FailAllocations = false;
      W.Protocol.MinorVersion = 8;
      break;
    }
    EXPECT_EQ(W.Tpl, TPL_APPLICATION);
    bool Present = true;
    for (UINT16 Hypervisor : Hypervisors) {
      Present = Present && W.Find(Hypervisor) != nullptr;
    }
    EXPECT_EQ(Present, Stays) << "after " << StepName(Step) << ": the hypervisor's record "
                              << (Present ? "stayed" : "went");
    // SMBIOS requires a processor record: the table never lacks one.
    EXPECT_FALSE(W.Handles(4).empty()) << "after " << StepName(Step);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vm, VmPolicy,
    testing::Values(
        // The driver's way, without faults.
        PolicyCase{"Published", 1,
                   {{Step::SizeQuery, true}, {Step::HandOver, true}, {Step::AddCache, true}, {Step::AddCache, true},
                    {Step::AddProcessor, false}}},
        // The driver stops after the hand-over (its record's allocation
        // fails, or no handle is left): nothing replaces the record.
        PolicyCase{"HandOverAlone", 1, {{Step::SizeQuery, true}, {Step::HandOver, true}, {Step::ReadyToBoot, true}}},
        PolicyCase{"CacheRecordsAlone", 1,
                   {{Step::HandOver, true}, {Step::AddCache, true}, {Step::AddCache, true}, {Step::AddOther, true},
                    {Step::ReadyToBoot, true}}},
        PolicyCase{"ProcessorRecordRefused", 1,
                   {{Step::HandOver, true}, {Step::AddCache, true}, {Step::ProcessorRefused, true},
                    {Step::ProcessorKept, true}, {Step::ProcessorMalformed, true}, {Step::ReadyToBoot, true}}},
        // The adapter's copy for a 2.6 table not to be had: the add fails.
        PolicyCase{"ProcessorRecordWithoutPool", 1,
                   {{Step::HandOver, true}, {Step::ProcessorNoPool, true}, {Step::ReadyToBoot, true}}},
        // Without its event the service cannot tell: the record stays, even
        // beside the driver's.
        PolicyCase{"NoEventAtHandOver", 1,
                   {{Step::HandOverNoEvent, true}, {Step::AddProcessor, true}, {Step::ReadyToBoot, true}}},
        // A later add that succeeds still replaces it.
        PolicyCase{"RefusedThenAdded", 1,
                   {{Step::HandOver, true}, {Step::ProcessorRefused, true}, {Step::AddProcessor, false}}},
        PolicyCase{"ProcessorRecordAtReservedHandle", 1, {{Step::HandOver, true}, {Step::ProcessorAtHandle, false}}},
        // Before the hand-over the service has handed nothing over to replace it.
        PolicyCase{"ProcessorRecordBeforeHandOver", 1,
                   {{Step::SizeQuery, true}, {Step::AddProcessor, true}, {Step::ReadyToBoot, true}}},
        PolicyCase{"TwoSockets", 2,
                   {{Step::SizeQuery, true}, {Step::HandOver, true}, {Step::AddProcessor, true},
                    {Step::ReadyToBoot, true}}}),
    [](const testing::TestParamInfo<PolicyCase> &Info) { return std::string(Info.param.Name); });

// Once the replacement is in, the service has nothing left pending: a second
// processor record leaves the table as it is, and the service's event is gone.
TEST(VmPolicyDone, LeavesNothingBehindOnceTheRecordIsReplaced) {
  World W(3, 0);
  W.Put(HYPERVISOR_RECORD, 4);
  W.Start();
  UINTN AdapterEvents = W.OpenEvents();
  Service S;
  ASSERT_EQ(S.Start(W), EFI_SUCCESS);
  auto *Info = W.InstalledInterface<PROCESSOR_INFO_PROTOCOL>(PROCESSOR_INFO_GUID);
  std::vector<UINT8> Buffer(4096, 0);
  UINTN Size = Buffer.size();
  VOID *Block = Buffer.data();
  ASSERT_EQ(Info->GetInfo(Info, PROCESSOR_INFO_SELECTOR, &Size, &Block), EFI_SUCCESS);
  std::vector<UINT8> Processor = Record(4, {"P0"}, 44);
  ASSERT_EQ(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size())), EFI_SUCCESS);
  std::vector<UINT16> After = W.Handles();
  EXPECT_EQ(W.Find(HYPERVISOR_RECORD), nullptr);
  EXPECT_EQ(W.OpenEvents(), AdapterEvents);
  ASSERT_EQ(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size())), EFI_SUCCESS);
  EXPECT_EQ(W.Handles(4).size(), 2u);
}

} // namespace
