// SPDX-License-Identifier: BSD-2-Clause-Patent
// The C table adapter (platform/SmbiosTableAdapterDxe), built for the host,
// on a fake EFI_SMBIOS_PROTOCOL that behaves as OVMF's does: it chooses the
// lowest free handle for SMBIOS_HANDLE_PI_RESERVED, refuses a handle in use,
// lists through GetNext every structure but the end-of-table one, and
// republishes the whole table, end structure included, after each change.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SmbiosTableAdapter.h"

namespace {

struct CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

constexpr EFI_GUID SMBIOS_GUID = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID SMBIOS3_GUID = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
constexpr EFI_GUID SMBIOS_PROTOCOL_GUID = EFI_SMBIOS_PROTOCOL_GUID;
constexpr UINTN PUBLISHED_SIZE = 0x80000;

struct Structure {
  UINT16 Handle;
  std::vector<UINT8> Bytes;
};

// A record of type Type: the formatted area (header and Extra zero bytes)
// and the strings, as a driver hands it over.
std::vector<UINT8> Record(UINT8 Type, std::vector<std::string> Strings, UINT8 Extra = 4) {
  std::vector<UINT8> Bytes(4 + Extra, 0);
  Bytes[0] = Type;
  Bytes[1] = static_cast<UINT8>(Bytes.size());
  for (const std::string &Text : Strings) {
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    Bytes.push_back(0);
  }
  if (Strings.empty()) {
    Bytes.push_back(0);
  }
  Bytes.push_back(0);
  return Bytes;
}

std::vector<std::string> StringsOf(const std::vector<UINT8> &Bytes) {
  std::vector<std::string> Strings;
  std::string Current;
  for (UINTN Index = Bytes[1]; Index + 1 < Bytes.size(); Index++) {
    if (Bytes[Index] == 0) {
      if (!Current.empty()) {
        Strings.push_back(Current);
      }
      Current.clear();
    } else {
      Current += static_cast<char>(Bytes[Index]);
    }
  }
  return Strings;
}

struct World;
World *Current;

struct World {
  EFI_SMBIOS_PROTOCOL Protocol{};
  std::vector<Structure> Structures;  // in GetNext's order
  UINT16 EndHandle = 0xFEFF;
  bool Smbios3 = true;
  bool KeepNextFailedAdd = false;  // the next Add adds the record, then fails
  UINTN Adds = 0;
  long PoolOutstanding = 0;

  EFI_BOOT_SERVICES Bs{};
  EFI_SYSTEM_TABLE St{};
  CONFIGURATION_TABLE Config{};
  UINT8 Entry[0x20]{};
  UINT8 *Published = nullptr;  // below 4 GiB, for the 2.x entry point's 32-bit address

  explicit World(UINT8 Major = 3, UINT8 Minor = 0) {
    Current = this;
    Protocol = {Add, nullptr, Remove, GetNext, Major, Minor};
    Bs.LocateProtocol = LocateProtocol;
    Bs.AllocatePool = AllocatePool;
    Bs.FreePool = FreePool;
    St.BootServices = &Bs;
    St.NumberOfTableEntries = 1;
    St.ConfigurationTable = &Config;
    Published = static_cast<UINT8 *>(
        mmap(nullptr, PUBLISHED_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    EXPECT_NE(Published, MAP_FAILED);
  }
  ~World() {
    munmap(Published, PUBLISHED_SIZE);
    Current = nullptr;
  }

  // Binds the adapter to this world, with no reservation left from another.
  VOID Start() {
    Publish();
    SmbiosTableAdapterReleaseReservations();
    ASSERT_EQ(SmbiosTableAdapterInit(&St, reinterpret_cast<EFI_HANDLE>(0x1234)), EFI_SUCCESS);
  }

  VOID Put(UINT16 Handle, UINT8 Type = 1) {
    std::vector<UINT8> Bytes = Record(Type, {"x"});
    Bytes[2] = Handle & 0xFF;
    Bytes[3] = Handle >> 8;
    Structures.push_back({Handle, Bytes});
  }

  Structure *Find(UINT16 Handle) {
    for (Structure &S : Structures) {
      if (S.Handle == Handle) {
        return &S;
      }
    }
    return nullptr;
  }

  VOID Publish() {
    UINTN At = 0;
    for (const Structure &S : Structures) {
      std::memcpy(Published + At, S.Bytes.data(), S.Bytes.size());
      At += S.Bytes.size();
    }
    const UINT8 End[] = {127, 4, static_cast<UINT8>(EndHandle & 0xFF), static_cast<UINT8>(EndHandle >> 8), 0, 0};
    std::memcpy(Published + At, End, sizeof(End));
    At += sizeof(End);
    std::memset(Entry, 0, sizeof(Entry));
    if (Smbios3) {
      std::memcpy(Entry, "_SM3_", 5);
      UINT32 Size = static_cast<UINT32>(At);
      UINT64 Address = reinterpret_cast<UINTN>(Published);
      std::memcpy(Entry + 0x0C, &Size, 4);
      std::memcpy(Entry + 0x10, &Address, 8);
      Config = {SMBIOS3_GUID, Entry};
    } else {
      std::memcpy(Entry, "_SM_", 4);
      UINT16 Size = static_cast<UINT16>(At);
      UINT32 Address = static_cast<UINT32>(reinterpret_cast<UINTN>(Published));
      std::memcpy(Entry + 0x16, &Size, 2);
      std::memcpy(Entry + 0x18, &Address, 4);
      Config = {SMBIOS_GUID, Entry};
    }
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
    if (std::memcmp(Protocol, &SMBIOS_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) {
      return EFI_NOT_FOUND;
    }
    *Interface = &Current->Protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    *Buffer = std::malloc(Size);
    Current->PoolOutstanding++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    std::free(Buffer);
    Current->PoolOutstanding--;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *Handle,
                               EFI_SMBIOS_TABLE_HEADER *Header) {
    World &W = *Current;
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Header);
    UINTN Size = Header->Length;
    while (Bytes[Size] != 0 || Bytes[Size + 1] != 0) {
      Size++;
    }
    Size += 2;
    std::vector<UINT8> Copy(Bytes, Bytes + Size);
    if (W.Protocol.MajorVersion < 2 || (W.Protocol.MajorVersion == 2 && W.Protocol.MinorVersion < 7)) {
      for (const std::string &Text : StringsOf(Copy)) {
        if (Text.size() > 64) {
          return EFI_INVALID_PARAMETER;
        }
      }
    }
    if (*Handle == SMBIOS_HANDLE_PI_RESERVED) {
      for (*Handle = 0; W.Find(*Handle) != nullptr || *Handle == W.EndHandle; ++*Handle) {
      }
    } else if (W.Find(*Handle) != nullptr || *Handle == W.EndHandle) {
      return EFI_ERROR_BIT | 20;  // EFI_ALREADY_STARTED
    }
    Copy[2] = *Handle & 0xFF;
    Copy[3] = *Handle >> 8;
    W.Structures.push_back({*Handle, Copy});
    W.Adds++;
    W.Publish();
    if (W.KeepNextFailedAdd) {
      W.KeepNextFailedAdd = false;
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Remove(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE Handle) {
    World &W = *Current;
    for (auto It = W.Structures.begin(); It != W.Structures.end(); ++It) {
      if (It->Handle == Handle) {
        W.Structures.erase(It);
        W.Publish();
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *,
                                   EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *) {
    World &W = *Current;
    UINTN Next = 0;
    if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
      while (Next < W.Structures.size() && W.Structures[Next].Handle != *Handle) {
        Next++;
      }
      Next++;
    }
    if (Next >= W.Structures.size()) {
      return EFI_NOT_FOUND;
    }
    *Handle = W.Structures[Next].Handle;
    *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(W.Structures[Next].Bytes.data());
    return EFI_SUCCESS;
  }
};

UINT16 Reserve() { return mSmbiosTableAdapter.ReserveHandle(); }

EFI_STATUS AddWithHandle(UINT16 Handle, std::vector<UINT8> Bytes) {
  Bytes[2] = Handle & 0xFF;
  Bytes[3] = Handle >> 8;
  return mSmbiosTableAdapter.AddRecordWithHandle(Handle, Bytes.data(), static_cast<UINT16>(Bytes.size()));
}

// Which handles the table holds, end structure aside, in GetNext's order.
std::vector<UINT16> Handles(const World &W) {
  std::vector<UINT16> Found;
  for (const Structure &S : W.Structures) {
    Found.push_back(S.Handle);
  }
  return Found;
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

TEST(ReserveHandleExhausted, GivesNoHandleAndTheDriversAddsAreRefusedLeavingTheTable) {
  World W;
  W.Put(0x0100);
  W.Put(0x0200);
  W.EndHandle = 0x0300;
  W.Start();
  UINTN Reserved = 0;
  UINT16 Highest = 0;
  // Bounded: an adapter that hands a handle out twice never runs out.
  for (UINT16 Handle; Reserved <= 0xFFFF && (Handle = Reserve()) != PLATFORM_SMBIOS_NO_HANDLE; Reserved++) {
    Highest = Handle;
  }
  // 0x0001 to 0xFEFE, less the two listed and the end structure: never
  // 0xFEFF, where OVMF puts its end-of-table structure, even in a table that
  // has it elsewhere.
  EXPECT_EQ(Reserved, 0xFEFEu - 3);
  EXPECT_EQ(Highest, 0xFEFE);
  EXPECT_EQ(Reserve(), PLATFORM_SMBIOS_NO_HANDLE);

  std::vector<UINT8> Cache = Record(7, {"L1 CACHE"});
  EXPECT_EQ(AddWithHandle(PLATFORM_SMBIOS_NO_HANDLE, Cache), EFI_INVALID_PARAMETER);
  std::vector<UINT8> Processor = Record(4, {"P0"});
  UINT16 Chosen = 0;
  EXPECT_EQ(SmbiosTableAdapterAddRecord(Processor.data(), static_cast<UINT16>(Processor.size()), &Chosen),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Chosen, PLATFORM_SMBIOS_NO_HANDLE);
  EXPECT_EQ(W.Adds, 0u);
  EXPECT_EQ(Handles(W), (std::vector<UINT16>{0x0100, 0x0200}));

  EXPECT_EQ(SmbiosTableAdapterReleaseReservations(), Reserved);
  EXPECT_EQ(Reserve(), 1);
}

TEST(AddRecordWithHandle, AddsUnderTheReservedHandleAndUsesTheReservationUp) {
  World W;
  W.Start();
  UINT16 Handle = Reserve();
  EXPECT_EQ(AddWithHandle(Handle, Record(7, {"L1 CACHE"})), EFI_SUCCESS);
  EXPECT_EQ(Handles(W), std::vector<UINT16>{Handle});
  EXPECT_EQ(SmbiosTableAdapterReleaseReservations(), 0u);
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
  EXPECT_EQ(Handles(W), std::vector<UINT16>{Chosen});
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
  EXPECT_EQ(W.Adds, 0u);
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
  W.KeepNextFailedAdd = true;
  EXPECT_EQ(AddWithHandle(Reserve(), Record(7, {"L1 CACHE"})), EFI_OUT_OF_RESOURCES);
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

// Before SMBIOS 2.7 a string holds at most 64 characters, and the firmware
// refuses a record with a longer one; the adapter hands it a copy with the
// string cut to 64 instead.
TEST_P(LongString, IsCutToSixtyFourCharactersBeforeTwoSeven) {
  World W(GetParam().Major, GetParam().Minor);
  W.Start();
  const std::string Version(76, 'v');
  std::vector<UINT8> Processor = Record(4, {"P0", "Vendor", Version}, 44);
  Processor[0x10] = 3;
  std::vector<UINT8> Given = Processor;
  UINT16 Chosen = 0;
  ASSERT_EQ(SmbiosTableAdapterAddRecord(Processor.data(), static_cast<UINT16>(Processor.size()), &Chosen),
            EFI_SUCCESS);
  EXPECT_EQ(Processor, Given) << "the caller's record is left alone";
  const std::vector<UINT8> &Stored = W.Find(Chosen)->Bytes;
  EXPECT_EQ(std::vector<UINT8>(Stored.begin() + 4, Stored.begin() + 48),
            std::vector<UINT8>(Given.begin() + 4, Given.begin() + 48));
  EXPECT_EQ(StringsOf(Stored), (std::vector<std::string>{"P0", "Vendor", GetParam().Cut ? Version.substr(0, 64)
                                                                                          : Version}));
  EXPECT_EQ(W.PoolOutstanding, 0);
}

INSTANTIATE_TEST_SUITE_P(Kit, LongString,
                         testing::Values(VersionCase{2, 6, true}, VersionCase{2, 7, false}, VersionCase{3, 0, false}),
                         [](const testing::TestParamInfo<VersionCase> &Info) {
                           return "Smbios" + std::to_string(Info.param.Major) + std::to_string(Info.param.Minor);
                         });

} // namespace
