// SPDX-License-Identifier: BSD-2-Clause-Patent
// The VM policy as a caller of the two protocols sees it: the CPUID service
// (ProcessorSmbiosPkg/CpuidProcessorInfoDxe, built for the host as a module loaded
// afresh for each case) and the C table adapter, on the fake firmware, in a
// table that holds the hypervisor's processor record (or one a socket). The
// hypervisor's record goes only once a replacement processor record is in
// the table; until then, and whenever that add fails, it stays.
#include <cpuid.h>
#include <dlfcn.h>

#include <set>

#include "FakeFirmware.h"
// PI's MP services in the gnu-efi build's declaration, which takes UEFI's
// EFI_EVENT; the driver's own header names no event type.
typedef VOID *EFI_EVENT;
#include "Protocol/MpService.h"
#include "Protocol/ProcessorInfo.h"

namespace {

using namespace fake;

constexpr EFI_GUID PROCESSOR_INFO_GUID = PROCESSOR_INFO_PROTOCOL_GUID;
constexpr UINT16 HYPERVISOR_RECORD = 0x0400;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;

typedef EFI_STATUS(EFIAPI *ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef VOID(EFIAPI *DEBUG_HOOK)(UINTN ErrorLevel, const CHAR8 *Format);

// The service's debug log lines, through the host build's DEBUG ().
std::vector<std::string> DebugLines;
VOID EFIAPI CollectDebugLine(UINTN, const CHAR8 *Format) { DebugLines.emplace_back(Format); }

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
    auto Entry = reinterpret_cast<ENTRY_POINT>(dlsym(Module, "_ModuleEntryPoint"));
    EXPECT_NE(Entry, nullptr);
    auto *Hook = reinterpret_cast<DEBUG_HOOK *>(dlsym(Module, "PlatformDebugHook"));
    if (Hook != nullptr) {
      *Hook = CollectDebugLine;
    }
    DebugLines.clear();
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

// PI's MP services as OVMF's CpuDxe behaves: it lists the processors by
// number, refuses StartupThisAP for the caller's own processor and for a
// number it does not list, and returns EFI_TIMEOUT from a blocking
// StartupThisAP whose processor has not finished in time. A silent
// processor never finishes: without a timeout the boot would hang there.
struct MpServices {
  // The protocol with the way back to its owner, in a standard-layout pair
  // so the protocol pointer the driver hands back finds it.
  struct Interface {
    EFI_MP_SERVICES_PROTOCOL Protocol;
    MpServices *Owner;
  } Installed{{}, this};
  EFI_MP_SERVICES_PROTOCOL &Protocol = Installed.Protocol;
  MpServices(const MpServices &) = delete;
  std::vector<EFI_PROCESSOR_INFORMATION> List;
  UINTN Self = 0;                  // WhoAmI's answer
  std::set<UINTN> Unlisted;        // numbers GetProcessorInfo fails for, though listed
  std::set<UINTN> Silent;          // processors that never finish
  std::vector<std::pair<UINTN, UINTN>> Startups;  // StartupThisAP's processor and timeout

  // Packages of Cores cores of Threads threads, the caller processor 0.
  MpServices(UINT32 Packages, UINT32 Cores, UINT32 Threads) {
    Protocol.GetProcessorInfo = GetProcessorInfo;
    Protocol.StartupThisAP = StartupThisAP;
    Protocol.WhoAmI = WhoAmI;
    for (UINT32 Package = 0; Package < Packages; Package++) {
      for (UINT32 Core = 0; Core < Cores; Core++) {
        for (UINT32 Thread = 0; Thread < Threads; Thread++) {
          EFI_PROCESSOR_INFORMATION Info{};
          Info.ProcessorId = (Package * 16 + Core) * 2 + Thread;
          Info.StatusFlag = PROCESSOR_ENABLED_BIT | (List.empty() ? PROCESSOR_AS_BSP_BIT : 0);
          Info.Location = {Package, Core, Thread};
          List.push_back(Info);
        }
      }
    }
  }
  static MpServices *Of(EFI_MP_SERVICES_PROTOCOL *This) { return reinterpret_cast<Interface *>(This)->Owner; }
  static EFI_STATUS EFIAPI GetProcessorInfo(EFI_MP_SERVICES_PROTOCOL *This, UINTN Number,
                                            EFI_PROCESSOR_INFORMATION *Info) {
    MpServices *Mp = Of(This);
    if (Number >= Mp->List.size() || Mp->Unlisted.count(Number) != 0) {
      return EFI_NOT_FOUND;
    }
    *Info = Mp->List[Number];
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure, UINTN Number,
                                         EFI_EVENT WaitEvent, UINTN Timeout, VOID *Argument, BOOLEAN *) {
    MpServices *Mp = Of(This);
    EXPECT_EQ(WaitEvent, nullptr);
    if (Number == Mp->Self || Number >= Mp->List.size()) {
      return EFI_INVALID_PARAMETER;
    }
    Mp->Startups.push_back({Number, Timeout});
    if (Mp->Silent.count(Number) != 0) {
      EXPECT_NE(Timeout, 0u) << "processor " << Number << " never finishes: the boot hangs";
      return EFI_TIMEOUT;
    }
    Procedure(Argument);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI WhoAmI(EFI_MP_SERVICES_PROTOCOL *This, UINTN *Number) {
    *Number = Of(This)->Self;
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(MpServices::Interface, Protocol) == 0);

constexpr EFI_GUID MP_SERVICES_GUID = EFI_MP_SERVICES_PROTOCOL_GUID;

// GetInfo's exchange as the driver makes it; Size 0 where nothing is served.
struct Served {
  EFI_STATUS Status;
  UINTN Size;
  std::vector<UINT8> Block;
};

Served Serve(World &W, MpServices *Mp, UINTN SelfAtLoad = 0) {
  if (Mp != nullptr) {
    W.Installed.push_back({&MP_SERVICES_GUID, &Mp->Protocol});
  }
  Service S;
  UINTN Self = Mp != nullptr ? Mp->Self : 0;
  if (Mp != nullptr) {
    Mp->Self = SelfAtLoad;
  }
  EXPECT_EQ(S.Start(W), EFI_SUCCESS);
  if (Mp != nullptr) {
    Mp->Self = Self;
  }
  auto *Info = W.InstalledInterface<PROCESSOR_INFO_PROTOCOL>(PROCESSOR_INFO_GUID);
  Served Got{EFI_SUCCESS, 0, {}};
  if (Info == nullptr) {
    ADD_FAILURE() << "no service installed";
    return Got;
  }
  VOID *Block = nullptr;
  Got.Status = Info->GetInfo(Info, PROCESSOR_INFO_SELECTOR, &Got.Size, &Block);
  if (Got.Status == EFI_BUFFER_TOO_SMALL) {
    Got.Block.assign(Got.Size, 0);
    Block = Got.Block.data();
    Got.Status = Info->GetInfo(Info, PROCESSOR_INFO_SELECTOR, &Got.Size, &Block);
  }
  return Got;
}

// The service reads each processor's caches through StartupThisAP where the
// host's CPUID has a deterministic cache leaf: leaf 4 (Intel and the other
// vendors but AMD and Hygon), 8000001Dh (AMD's with TOPOEXT, since family
// 15h).
bool HostReadsCachesPerProcessor() {
  unsigned Eax, Ebx, Ecx, Edx;
  __cpuid(0, Eax, Ebx, Ecx, Edx);
  bool Amd = Ebx == 0x68747541 || Ebx == 0x6F677948;
  if (!Amd) {
    return Eax >= 4;
  }
  __cpuid(0x80000000, Eax, Ebx, Ecx, Edx);
  if (Eax < 0x8000001D) {
    return false;
  }
  __cpuid(0x80000001, Eax, Ebx, Ecx, Edx);
  return (Ecx & (1u << 22)) != 0;
}

// MP services' list is the machine's: where it shows more than one package,
// one block would describe part of it, whatever the table holds.
TEST(CpuidServiceList, ServesNothingWhereTheListShowsMorePackagesThanOne) {
  for (UINTN Records : {0, 1}) {
    World W;
    for (UINTN Record = 0; Record < Records; Record++) {
      W.Put(HYPERVISOR_RECORD, 4);
    }
    W.Start();
    MpServices Mp(2, 2, 2);
    Served Got = Serve(W, &Mp);
    EXPECT_EQ(Got.Size, 0u) << Records << " processor records in the table";
    EXPECT_EQ(Got.Status, EFI_UNSUPPORTED) << Records << " processor records in the table";
    EXPECT_EQ(W.Handles(4).size(), Records) << "the table is left as it is";
  }
  World W;
  W.Start();
  MpServices Mp(1, 2, 2);
  EXPECT_EQ(Serve(W, &Mp).Status, EFI_SUCCESS) << "one package";
}

// The caller's processor is read directly, never through StartupThisAP,
// which PI refuses for it: the one WhoAmI names when the block is decoded,
// whatever it named at load, and also where the list does not describe it.
TEST(CpuidServiceList, ReadsTheCallersOwnProcessorDirectly) {
  struct Row {
    const char *Name;
    UINTN SelfAtLoad, Self;
    bool SelfUnlisted;
  };
  const Row Rows[] = {
      {"the boot processor switched after load", 0, 2, false},
      {"the caller not in the list", 2, 2, true},
      {"the caller not in the list, switched after load", 0, 2, true},
  };
  for (const Row &Case : Rows) {
    World W;
    W.Start();
    MpServices Mp(1, 2, 2);
    Mp.Self = Case.Self;
    if (Case.SelfUnlisted) {
      Mp.Unlisted.insert(Case.Self);
    }
    Served Got = Serve(W, &Mp, Case.SelfAtLoad);
    EXPECT_EQ(Got.Status, EFI_SUCCESS) << Case.Name;
    std::set<UINTN> Asked;
    for (auto [Number, Timeout] : Mp.Startups) {
      Asked.insert(Number);
    }
    EXPECT_EQ(Asked.count(Case.Self), 0u) << Case.Name;
    if (Case.SelfUnlisted) {
      // Without the caller in it, the list is not the socket's: no AP is asked.
      EXPECT_TRUE(Asked.empty()) << Case.Name << ": asked processor " << *Asked.begin();
    } else if (HostReadsCachesPerProcessor()) {
      EXPECT_EQ(Asked, (std::set<UINTN>{0, 1, 3})) << Case.Name;
    }
  }
}

// A processor that does not answer does not hang the boot: every
// StartupThisAP has a bounded wait, and once one runs out the block is the
// boot processor's CPUID's alone, as without MP services, with a debug log
// line that says so.
TEST(CpuidServiceList, DecodesWithoutAProcessorThatDoesNotAnswer) {
  if (!HostReadsCachesPerProcessor()) {
    GTEST_SKIP() << "the host's CPUID has no deterministic cache leaf: the service asks no AP";
  }
  World Alone;
  Alone.Start();
  Served Want = Serve(Alone, nullptr);
  ASSERT_EQ(Want.Status, EFI_SUCCESS);
  ASSERT_EQ(DebugLines.size(), 1u) << "without MP services the log says so";
  EXPECT_NE(DebugLines[0].find("no MP services"), std::string::npos) << DebugLines[0];

  World W;
  W.Start();
  MpServices Mp(1, 4, 2);
  Mp.Silent.insert(3);
  Served Got = Serve(W, &Mp);
  ASSERT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Block, Want.Block) << "the boot processor's CPUID alone";
  UINTN SilentAsked = 0;
  for (auto [Number, Timeout] : Mp.Startups) {
    EXPECT_NE(Timeout, 0u) << "processor " << Number;
    EXPECT_LE(Timeout, 1000000u) << "processor " << Number << ": at most a second";
    SilentAsked += Number == 3;
  }
  EXPECT_EQ(SilentAsked, 1u) << "the silent processor is waited for once";
  ASSERT_EQ(DebugLines.size(), 1u);
  EXPECT_NE(DebugLines[0].find("did not answer"), std::string::npos) << DebugLines[0];

  // Every processor answering: no line.
  World Answering;
  Answering.Start();
  MpServices All(1, 4, 2);
  EXPECT_EQ(Serve(Answering, &All).Status, EFI_SUCCESS);
  EXPECT_TRUE(DebugLines.empty());
}

} // namespace
