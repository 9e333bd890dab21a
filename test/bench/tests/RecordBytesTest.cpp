// SPDX-License-Identifier: BSD-2-Clause-Patent
// The published records byte by byte: the rich block, version texts of every
// shape, and the vendor string as CPUID spells it.
#include <string>
#include <vector>

#include "DriverFixture.h"

namespace bench::tests {
namespace {

using RecordBytes = DriverTest;

// World::RichBlock() laid out by hand: every field distinct, the unread word
// at 0x0F (2800 = 0x0AF0) differing from the speed at 0x0D (3600 = 0x0E10).
TEST_F(RecordBytes, RichBlockGivesTheThreeRecordsExactly) {
  W.HandlesToReserve = {0x0042, 0x1234};
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));

  const Bytes L1 = Record({{0x07, 0x13, 0x42, 0x00,  // Type, Length, Handle as reserved
                            0x01,                    // Socket Designation: string 1
                            0x80, 0x01,              // Cache Configuration
                            0x00, 0x02,              // Maximum Cache Size
                            0x01, 0x02,              // Installed Size
                            0x20, 0x00,              // Supported SRAM Type
                            0x21, 0x00,              // Current SRAM Type
                            0x01, 0x04, 0x04, 0x07}, // speed, error correction, system type, associativity
                           Text("L1 CACHE"), {0x00, 0x00}});
  const Bytes L2 = Record({{0x07, 0x13, 0x34, 0x12, 0x01,
                            0x81, 0x01, 0x00, 0x10, 0x01, 0x10, 0x40, 0x00, 0x41, 0x00,
                            0x02, 0x05, 0x05, 0x08},
                           Text("L2 CACHE"), {0x00, 0x00}});
  const Bytes Processor = Record({{0x04, 0x30, 0x00, 0x00,  // Type, Length, Handle 0: the table chooses
                                   0x01,                    // Socket Designation: string 1
                                   0x03, 0x6B,              // Processor Type, Family
                                   0x02,                    // Manufacturer: string 2
                                   0x12, 0x0F, 0xA2, 0x00,  // Processor ID: dword B first
                                   0xFF, 0xFB, 0x8B, 0x17,  //   then dword A
                                   0x03,                    // Version: string 3
                                   0x8C,                    // Voltage
                                   0x64, 0x00,              // External Clock
                                   0x10, 0x0E, 0x10, 0x0E,  // Max and Current Speed, both the word at 0x0D
                                   0x41, 0x3E,              // Status, Upgrade
                                   0x42, 0x00, 0x34, 0x12,  // L1 and L2 links: the reserved handles
                                   0xFF, 0xFF,              // L3 link: none
                                   0x00, 0x00, 0x00,        // Serial Number, Asset Tag, Part Number
                                   0x08, 0x07, 0x10,        // Core Count, Enabled, Thread Count
                                   0xFC, 0x00,              // Characteristics
                                   0x07, 0x01,              // Family 2
                                   0x08, 0x01, 0x07, 0x01, 0x10, 0x01},  // Core, Enabled, Thread Count 2
                                  Text("P0"), {0x00},
                                  Text("AuthenticAMD"), {0x00},
                                  Text("Example Eight-Core Processor @ 3.60GHz"), {0x00, 0x00}});
  ASSERT_EQ(Processor.size(), 104u);

  EXPECT_EQ(Handed()[0].Bytes, L1);
  EXPECT_EQ(Handed()[1].Bytes, L2);
  EXPECT_EQ(Handed()[2].Bytes, Processor);

  // The table's copies differ only where it stamps the handle it gave.
  ASSERT_EQ(W.Records.size(), 3u);
  EXPECT_EQ(W.Records[0].Bytes, L1);
  EXPECT_EQ(W.Records[1].Bytes, L2);
  Bytes Stored = Processor;
  Stored[2] = W.Records[2].Handle & 0xFF;
  Stored[3] = W.Records[2].Handle >> 8;
  EXPECT_EQ(W.Records[2].Bytes, Stored);
  ExpectCleanWorld();
}

struct VersionCase {
  const char *Name;
  std::string Area;        // what the block's version area holds
  std::string Published;   // string 3, or empty when there is none
  size_t Length;
};
void PrintTo(const VersionCase &C, std::ostream *Out) { *Out << C.Name; }

class VersionText : public DriverTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionText, IsTheLastStringAndSizesTheRecord) {
  const VersionCase &C = GetParam();
  World::SetVersion(W.Block, C.Area);
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));
  const Bytes &R = Type4();

  ASSERT_EQ(R.size(), C.Length);
  std::vector<std::string> Strings = {"P0", "AuthenticAMD"};
  if (!C.Published.empty()) Strings.push_back(C.Published);
  EXPECT_EQ(StructureStrings(R), Strings);
  EXPECT_EQ(R[0x10], C.Published.empty() ? 0 : 3) << "Processor Version";
  if (!C.Published.empty()) EXPECT_EQ(Bytes(R.begin() + 0x40, R.end() - 2), Text(C.Published));
  EXPECT_EQ(R[R.size() - 2], 0);
  EXPECT_EQ(R[R.size() - 1], 0);
  ExpectCleanWorld();
}

const std::string Chars40 = "Forty Character Processor Name @ 4.00GHz";
const std::string Chars76 = std::string(70, 'V') + " 9.9G+";
const std::string Chars77 = Chars76 + "!";

INSTANTIATE_TEST_SUITE_P(
    Shapes, VersionText,
    ::testing::Values(
        // Text at 0x40 to 0x67, NUL at 0x68, the set's NUL at 0x69.
        VersionCase{"Chars40", Chars40, Chars40, 106},
        VersionCase{"Chars76FillTheArea", Chars76, Chars76, 142},
        // The area is full and has no NUL: the longest text it may hold.
        VersionCase{"AreaWithoutNul", Chars77, Chars76, 142},
        // No string 3: the set ends after the vendor.
        VersionCase{"Empty", "", "", 65}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct VendorCase {
  const char *Name;
  CpuidRegisters Extended;  // leaf 0x80000000
  CpuidRegisters Basic;     // leaf 0
  std::string Vendor;       // string 2, or empty when there is none
  std::vector<uint32_t> Leaves;
};
void PrintTo(const VendorCase &C, std::ostream *Out) { *Out << C.Name; }

class VendorString : public DriverTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorString, ComesFromTheFirstLeafThatNamesAVendor) {
  const VendorCase &C = GetParam();
  W.Cpuid[0x80000000] = C.Extended;
  W.Cpuid[0] = C.Basic;
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));
  const Bytes &R = Type4();

  const std::string Version = "Example Eight-Core Processor @ 3.60GHz";
  std::vector<std::string> Strings = {"P0"};
  if (!C.Vendor.empty()) Strings.push_back(C.Vendor);
  Strings.push_back(Version);
  EXPECT_EQ(StructureStrings(R), Strings);
  EXPECT_EQ(R[0x07], C.Vendor.empty() ? 0 : 2) << "Processor Manufacturer";
  EXPECT_EQ(R[0x10], C.Vendor.empty() ? 2 : 3) << "Processor Version";
  EXPECT_EQ(R.size(), 0x30 + 3 + (C.Vendor.empty() ? 0 : C.Vendor.size() + 1) + Version.size() + 2);
  EXPECT_EQ(W.CpuidLeaves, C.Leaves);
  ExpectCleanWorld();
}

// Registers are written as the bytes they hold, least significant first.
constexpr uint32_t Le(const char (&S)[5]) {
  return static_cast<uint8_t>(S[0]) | static_cast<uint8_t>(S[1]) << 8 | static_cast<uint8_t>(S[2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(S[3])) << 24;
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, VendorString,
    ::testing::Values(
        // A complete vendor in leaf 0x80000000 is final; leaf 0 is not asked.
        VendorCase{"ExtendedLeafNamesIt", VendorRegisters("AuthenticAMD", 0x80000008),
                   VendorRegisters("GenuineIntel", 0x16), "AuthenticAMD", {0x80000000}},
        VendorCase{"IntelStyleZeroExtendedLeaf", {0x80000008, 0, 0, 0}, VendorRegisters("GenuineIntel", 0x16),
                   "GenuineIntel", {0x80000000, 0}},
        // "Abcdef\0\0ghij" then "Wxyz\0uvwRSTU": the bytes before leaf 0's first NUL.
        VendorCase{"NulInTheMiddleOfBoth",
                   {0x80000008, Le("Abcd"), Le("ghij"), Le("ef\0\0")},
                   {0x16, Le("Wxyz"), Le("RSTU"), Le("\0uvw")},
                   "Wxyz", {0x80000000, 0}},
        VendorCase{"NoneInEither", {}, {}, "", {0x80000000, 0}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RecordBytes, VendorBytesAreEbxEdxEcxLeastSignificantFirst) {
  const uint32_t Ebx = Le("abcd"), Edx = Le("efgh"), Ecx = Le("ijkl");
  W.Cpuid[0x80000000] = CpuidRegisters{0x80000008, Ebx, Ecx, Edx};
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  ASSERT_EQ(HandedTypes(), (std::vector<uint8_t>{7, 7, 4}));
  const Bytes &R = Type4();

  EXPECT_EQ(R[0x33], Ebx & 0xFF) << "1st character";
  EXPECT_EQ(R[0x37], Edx & 0xFF) << "5th character";
  EXPECT_EQ(R[0x3B], Ecx & 0xFF) << "9th character";
  EXPECT_EQ(R[0x3E], Ecx >> 24) << "12th character";
  EXPECT_EQ(R[0x3F], 0);
  EXPECT_EQ(StructureStrings(R)[1], "abcdefghijkl");
}

}  // namespace
}  // namespace bench::tests
