// SPDX-License-Identifier: BSD-2-Clause-Patent
// The C table adapter (ProcessorSmbiosPkg/SmbiosTableAdapterDxe), built for the host,
// on the fake firmware of FakeFirmware.h, whose EFI_SMBIOS_PROTOCOL behaves
// as OVMF's does.
#include "FakeFirmware.h"

extern "C" EFI_STATUS EFIAPI SmbiosTableAdapterEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using namespace fake;

UINT16 Reserve() { return mSmbiosTableAdapter.ReserveHandle(); }

EFI_STATUS AddWithHandle(UINT16 Handle, std::vector<UINT8> Bytes) {
  Bytes[2] = Handle & 0xFF;
  Bytes[3] = Handle >> 8;
  return mSmbiosTableAdapter.AddRecordWithHandle(Handle, Bytes.data(), static_cast<UINT16>(Bytes.size()));
}

std::vector<UINT16> Handles(const World &W) { return W.Handles(); }

constexpr UINT8 INACTIVE = 126;
constexpr EFI_GUID TABLE_GUID = PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID;

EFI_STATUS AddProcessorRecord(UINT16 *Chosen) {
  std::vector<UINT8> Processor = Record(4, {"P0"});
  return SmbiosTableAdapterAddRecord(Processor.data(), static_cast<UINT16>(Processor.size()), Chosen);
}

struct ReserveCase {
  const char *Name;
  bool Smbios3;
  UINT16 EndHandle;
  std::vector<UINT16> Listed;
  std::vector<UINT16> Expected;  // the first reservations, in order
};

VOID PrintTo(const ReserveCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReserveHandle : public testing::TestWithParam<ReserveCase> {};

// From 0x0001 up, skipping what GetNext lists, what only the published table
// holds (the end structure, wherever the firmware puts it), and what is
// reserved already.
TEST_P(ReserveHandle, HandsOutOnlyHandlesNoStructureUses) {
  World W;
  W.Smbios3 = GetParam().Smbios3;
  W.EndHandle = GetParam().EndHandle;
  for (UINT16 Handle : GetParam().Listed) {
    W.Put(Handle);
  }
  W.Start();
  std::vector<UINT16> Got;
  for (UINTN Index = 0; Index < GetParam().Expected.size(); Index++) {
    Got.push_back(Reserve());
  }
  EXPECT_EQ(Got, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, ReserveHandle,
    testing::Values(ReserveCase{"ListedHandlesAtTheBottom", true, 0xFEFF, {0x0000, 0x0001, 0x0003}, {2, 4, 5}},
                    ReserveCase{"EndStructureInTheWaySmbios3", true, 0x0002, {0x0001}, {3, 4, 5}},
                    ReserveCase{"EndStructureInTheWaySmbios2", false, 0x0001, {0x0003}, {2, 4, 5}}),
    [](const testing::TestParamInfo<ReserveCase> &Info) { return std::string(Info.param.Name); });

// Every handle but two in use: the two are handed out, the highest being
// 0xFEFE, never 0xFEFF, where OVMF puts its end-of-table structure, even in a
// table that has it elsewhere; then none is left.
TEST(ReserveHandleExhausted, GivesNoHandleAndTheDriversAddsAreRefusedLeavingTheTable) {
  World W;
  W.EndHandle = 0x0300;
  for (UINT32 Handle = 1; Handle <= 0xFEFE; Handle++) {
    if (Handle != 0x0005 && Handle != 0xFEFE && Handle != W.EndHandle) {
      W.Put(static_cast<UINT16>(Handle));
    }
  }
  W.Start();
  std::vector<UINT16> Before = Handles(W);
  EXPECT_EQ(Reserve(), 0x0005);
  EXPECT_EQ(Reserve(), 0xFEFE);
  EXPECT_EQ(Reserve(), PLATFORM_SMBIOS_NO_HANDLE);
  EXPECT_EQ(SmbiosTableAdapterReleaseReservations(), 2u);
  EXPECT_EQ(Handles(W), Before);

  EXPECT_EQ(Reserve(), 0x0005);
  EXPECT_EQ(Reserve(), 0xFEFE);
  UINTN Adds = W.Adds;
  std::vector<UINT8> Cache = Record(7, {"L1 CACHE"});
  EXPECT_EQ(AddWithHandle(PLATFORM_SMBIOS_NO_HANDLE, Cache), EFI_INVALID_PARAMETER);
  UINT16 Chosen = 0;
  EXPECT_EQ(AddProcessorRecord(&Chosen), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Chosen, PLATFORM_SMBIOS_NO_HANDLE);
  EXPECT_EQ(W.Adds, Adds);
  EXPECT_EQ(SmbiosTableAdapterReleaseReservations(), 2u);
  EXPECT_EQ(Handles(W), Before);
}

// The reservation is a structure of the firmware's own table, an Inactive
// one (type 126) under the reserved handle, which the add replaces: another
// producer, adding through EFI_SMBIOS_PROTOCOL with a handle of the
// firmware's choice in between, gets another handle.
TEST(Reservation, IsHeldInTheFirmwaresTableAgainstOtherProducers) {
  World W;
  W.Put(0x0001);
  W.Start();
  UINT16 Handle = Reserve();
  ASSERT_EQ(Handle, 0x0002);
  ASSERT_NE(W.Find(Handle), nullptr) << "no structure holds the reserved handle";
  EXPECT_EQ(W.Find(Handle)->Bytes, (std::vector<UINT8>{INACTIVE, 4, 0x02, 0x00, 0, 0}));

  std::vector<UINT8> Other = Record(8, {"J1"});
  EFI_SMBIOS_HANDLE OtherHandle = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(W.Protocol.Add(&W.Protocol, nullptr, &OtherHandle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Other.data())),
            EFI_SUCCESS);
  EXPECT_NE(OtherHandle, Handle);

  EXPECT_EQ(AddWithHandle(Handle, Record(7, {"L1 CACHE"})), EFI_SUCCESS);
  ASSERT_NE(W.Find(Handle), nullptr);
  EXPECT_EQ(W.Find(Handle)->Bytes[0], 7) << "the driver's record is not under the reserved handle";
  EXPECT_EQ(W.Handles(INACTIVE), std::vector<UINT16>{});
}

// A reservation never added under is gone from the table when the boot
// manager signals ReadyToBoot, before a boot option sees the table; another
// producer's Inactive structure stays.
TEST(Reservation, NeverOutlivesReadyToBoot) {
  World W;
  W.Put(0x0001, INACTIVE);
  W.Start();
  UINT16 First = Reserve();
  UINT16 Second = Reserve();
  EXPECT_EQ(W.Handles(INACTIVE), (std::vector<UINT16>{0x0001, First, Second}));
  W.SignalGroup(READY_TO_BOOT_GUID);
  EXPECT_EQ(W.Handles(), std::vector<UINT16>{0x0001});
  EXPECT_EQ(Reserve(), First) << "the handle is free again";
}

VOID EFIAPI ReserveFromEvent(VOID *, VOID *Context) { *static_cast<UINT16 *>(Context) = Reserve(); }

// Each operation runs at TPL_CALLBACK, below TPL_NOTIFY as PI has
// EFI_SMBIOS_PROTOCOL called: an event that comes in the middle of a
// reservation (here during the adapter's own calls to the firmware) runs only
// once the reservation is made, and reserves another handle.
TEST(Reservation, AnEventCannotInterleaveOneReservationWithAnother) {
  World W;
  W.Start();
  UINT16 FromEvent = 0;
  VOID *Timer = nullptr;
  ASSERT_EQ(World::CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReserveFromEvent, &FromEvent, nullptr, &Timer),
            EFI_SUCCESS);
  W.DuringNextCall = [Timer] { World::SignalEvent(Timer); };
  UINT16 Handle = Reserve();
  EXPECT_EQ(W.LowestSmbiosTpl, TPL_CALLBACK) << "a firmware call below TPL_CALLBACK";
  EXPECT_EQ(W.HighestSmbiosTpl, TPL_CALLBACK) << "a firmware call above TPL_CALLBACK";
  EXPECT_EQ(W.Tpl, TPL_APPLICATION);
  EXPECT_NE(FromEvent, 0) << "the event never ran";
  EXPECT_NE(FromEvent, Handle);
  EXPECT_EQ(W.Handles(INACTIVE), (std::vector<UINT16>{Handle, FromEvent}));
}

TEST(AddRecordWithHandle, AddsUnderTheReservedHandleAndUsesTheReservationUp) {
  World W;
  W.Start();
  UINT16 Handle = Reserve();
  EXPECT_EQ(AddWithHandle(Handle, Record(7, {"L1 CACHE"})), EFI_SUCCESS);
  EXPECT_EQ(Handles(W), std::vector<UINT16>{Handle});
  EXPECT_EQ(SmbiosTableAdapterReleaseReservations(), 0u);
}

// PI does not say when the firmware rebuilds the published table: after the
// placeholder's removal it may still list it. The handle is free all the
// same, as the placeholder was the adapter's own.
TEST(AddRecordWithHandle, TakesTheHandleItsPlaceholderFreedThoughThePublishedTableStillListsIt) {
  World W;
  W.Start();
  UINT16 Handle = Reserve();
  W.RepublishLate = true;
  EXPECT_EQ(AddWithHandle(Handle, Record(7, {"L1 CACHE"})), EFI_SUCCESS);
  ASSERT_NE(W.Find(Handle), nullptr) << "the placeholder is gone and nothing took its handle";
  EXPECT_EQ(W.Find(Handle)->Bytes[0], 7);
}

TEST(AddRecordWithHandle, RefusesHandlesNoStructureMayTakeAndHandlesInUse) {
  World W;
  W.Put(0x0100);
  W.Start();
  for (UINT16 Handle : {0x0000, 0x0100, 0xFEFF, 0xFF00, 0xFFFE, 0xFFFF}) {
    EXPECT_TRUE(EFI_ERROR(AddWithHandle(Handle, Record(7, {"L1 CACHE"})))) << std::hex << Handle;
  }
  EXPECT_EQ(W.Adds, 0u);
  EXPECT_EQ(Handles(W), std::vector<UINT16>{0x0100});
}

TEST(AddRecord, ChoosesAHandleNoReservationHolds) {
  World W;
  W.Start();
  UINT16 Reserved = Reserve();
  std::vector<UINT8> Processor = Record(4, {"P0"});
  UINT16 Chosen = 0;
  EXPECT_EQ(SmbiosTableAdapterAddRecord(Processor.data(), static_cast<UINT16>(Processor.size()), &Chosen),
            EFI_SUCCESS);
  EXPECT_NE(Chosen, Reserved);
  EXPECT_EQ(W.Handles(4), std::vector<UINT16>{Chosen});
  EXPECT_EQ(AddWithHandle(Reserved, Record(7, {"L1 CACHE"})), EFI_SUCCESS);
}

struct MalformedCase {
  const char *Name;
  std::vector<UINT8> Bytes;
  UINTN Length;
};

VOID PrintTo(const MalformedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Malformed : public testing::TestWithParam<MalformedCase> {};

// The firmware's Add takes no length: a record whose strings do not end
// exactly at Length would have it read past the caller's buffer.
TEST_P(Malformed, IsRefusedByBothAdds) {
  World W;
  W.Start();
  std::vector<UINT8> Bytes = GetParam().Bytes;
  UINT16 Length = static_cast<UINT16>(GetParam().Length);
  EXPECT_EQ(mSmbiosTableAdapter.AddRecord(Bytes.data(), Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mSmbiosTableAdapter.AddRecordWithHandle(Reserve(), Bytes.data(), Length), EFI_INVALID_PARAMETER);
  // The reservation is used up either way: the caller has no second try.
  EXPECT_EQ(Handles(W), std::vector<UINT16>{});
}

const std::vector<UINT8> Good = Record(7, {"L1 CACHE"});

INSTANTIATE_TEST_SUITE_P(
    Kit, Malformed,
    testing::Values(MalformedCase{"LengthShortOfTheStrings", Good, Good.size() - 1},
                    MalformedCase{"LengthPastTheStrings", [] { auto B = Good; B.push_back(0); return B; }(),
                                  Good.size() + 1},
                    MalformedCase{"NoFinalNul", [] { auto B = Good; B.back() = 'x'; return B; }(), Good.size()},
                    MalformedCase{"FormattedAreaPastLength", [] { auto B = Good; B[1] = 0xF0; return B; }(),
                                  Good.size()},
                    MalformedCase{"FormattedAreaUnderHeader", [] { auto B = Good; B[1] = 3; return B; }(),
                                  Good.size()},
                    MalformedCase{"ShorterThanAnyStructure", {7, 4, 0, 0, 0}, 5}),
    [](const testing::TestParamInfo<MalformedCase> &Info) { return std::string(Info.param.Name); });

TEST(Refused, ARecordTheFirmwareKeptDespiteFailingIsTakenOutAgain) {
  World W;
  W.Put(0x0100);
  W.Start();
  UINT16 Reserved = Reserve();
  W.KeepNextFailedAdd = true;
  EXPECT_EQ(AddWithHandle(Reserved, Record(7, {"L1 CACHE"})), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Handles(W), std::vector<UINT16>{0x0100});
  W.KeepNextFailedAdd = true;
  std::vector<UINT8> Processor = Record(4, {"P0"});
  EXPECT_EQ(mSmbiosTableAdapter.AddRecord(Processor.data(), static_cast<UINT16>(Processor.size())),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Handles(W), std::vector<UINT16>{0x0100});
}

struct VersionCase {
  UINT8 Major, Minor;
  bool Cut;
};

VOID PrintTo(const VersionCase &Case, std::ostream *Out) { *Out << int(Case.Major) << "." << int(Case.Minor); }

class LongString : public testing::TestWithParam<VersionCase> {};

// Before SMBIOS 2.7 the firmware's Add refuses a record with a string of 64
// characters or more (OVMF's does so with its table at 2.6); the adapter
// hands it a copy with the string cut to 63 instead.
TEST_P(LongString, IsCutToSixtyThreeCharactersBeforeTwoSeven) {
  for (UINTN Characters : {63, 64, 76}) {
    World W(GetParam().Major, GetParam().Minor);
    W.Start();
    const std::string Version(Characters, 'v');
    std::vector<UINT8> Processor = Record(4, {"P0", "Vendor", Version}, 44);
    Processor[0x10] = 3;
    std::vector<UINT8> Given = Processor;
    UINT16 Chosen = 0;
    ASSERT_EQ(SmbiosTableAdapterAddRecord(Processor.data(), static_cast<UINT16>(Processor.size()), &Chosen),
              EFI_SUCCESS)
        << Characters << " characters";
    EXPECT_EQ(Processor, Given) << "the caller's record is left alone";
    const std::vector<UINT8> &Stored = W.Find(Chosen)->Bytes;
    EXPECT_EQ(std::vector<UINT8>(Stored.begin() + 4, Stored.begin() + 48),
              std::vector<UINT8>(Given.begin() + 4, Given.begin() + 48));
    EXPECT_EQ(StringsOf(Stored),
              (std::vector<std::string>{"P0", "Vendor", GetParam().Cut ? Version.substr(0, 63) : Version}))
        << Characters << " characters";
    EXPECT_EQ(W.PoolOutstanding, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, LongString,
                         testing::Values(VersionCase{2, 6, true}, VersionCase{2, 7, false}, VersionCase{3, 0, false}),
                         [](const testing::TestParamInfo<VersionCase> &Info) {
                           return "Smbios" + std::to_string(Info.param.Major) + std::to_string(Info.param.Minor);
                         });

struct EntryCase {
  const char *Name;
  UINTN FailingCreateEvent;  // 0: none
  bool RefuseInstall;
  EFI_STATUS Expected;
};

VOID PrintTo(const EntryCase &Case, std::ostream *Out) { *Out << Case.Name; }

class EntryPoint : public testing::TestWithParam<EntryCase> {};

// A failed entry point has the image unloaded: no event of its own may
// outlive it, or the boot manager's ReadyToBoot would call into freed memory.
TEST_P(EntryPoint, LeavesNoEventOpenWhenItFails) {
  World W;
  W.Publish();
  W.FailingCreateEvent = GetParam().FailingCreateEvent;
  W.RefuseInstall = GetParam().RefuseInstall;
  EXPECT_EQ(SmbiosTableAdapterEntryPoint(reinterpret_cast<EFI_HANDLE>(0x1234), &W.St), GetParam().Expected);
  bool Installed = W.InstalledInterface<PLATFORM_SMBIOS_TABLE_PROTOCOL>(TABLE_GUID) != nullptr;
  EXPECT_EQ(Installed, !EFI_ERROR(GetParam().Expected));
  EXPECT_EQ(W.OpenEvents(), EFI_ERROR(GetParam().Expected) ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Kit, EntryPoint,
                         testing::Values(EntryCase{"Installed", 0, false, EFI_SUCCESS},
                                         EntryCase{"FirstEventFails", 1, false, EFI_OUT_OF_RESOURCES},
                                         EntryCase{"SecondEventFails", 2, false, EFI_OUT_OF_RESOURCES},
                                         EntryCase{"InstallFails", 0, true, EFI_OUT_OF_RESOURCES}),
                         [](const testing::TestParamInfo<EntryCase> &Info) { return std::string(Info.param.Name); });

} // namespace
