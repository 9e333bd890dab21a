// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image as built must meet every rule that shipping firmware
// enforces on a boot-service driver; each rule is also shown to catch the
// fault it names, on an edited copy of a real image.
#include "PeImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

namespace {

using namespace image;

// A failed read is not reported here. The tests assert that Bytes is not empty before they trust a
// rule's verdict. BuildPaths travels with the bytes so that a rule can look for both folder names
// in the image.
ImageContext Load(const char *Path) {
  ImageContext Context;
  Context.Bytes = ReadFile(Path);
  Context.BuildPaths = {SOURCE_DIR, BINARY_DIR};
  return Context;
}

// The file is read on first use and then shared by the tests in this process, so a test that wants
// to change bytes must work on a copy, as RuleCatches does.
const ImageContext &DriverImage() {
  static const ImageContext Context = Load(DRIVER_IMAGE);
  return Context;
}

const ImageContext &DebugImage() {
  static const ImageContext Context = Load(DEBUG_IMAGE);
  return Context;
}

const ImageContext &L3Image() {
  static const ImageContext Context = Load(L3_IMAGE);
  return Context;
}

const ImageContext &FixtureImage() {
  static const ImageContext Context = Load(FIXTURE_IMAGE);
  return Context;
}

// The result becomes the last part of the test name, so rule names must be unique and made of
// characters GoogleTest accepts there.
std::string RuleName(const testing::TestParamInfo<Rule> &Info) { return Info.param.Name; }

} // namespace

namespace image {
// Names instead of byte dumps in test listings.
void PrintTo(const Rule &R, std::ostream *Out) { *Out << R.Name; }
} // namespace image

namespace {

class DriverImageRule : public testing::TestWithParam<Rule> {};

// A rule's Check answers with an empty string when it holds and with a description of the problem
// otherwise, so comparing with "" prints that description on failure.
TEST_P(DriverImageRule, Holds) {
  ASSERT_FALSE(DriverImage().Bytes.empty()) << "cannot read " << DRIVER_IMAGE;
  EXPECT_EQ(GetParam().Check(DriverImage()), "");
}

// One test per rule, so a broken rule fails under its own name, for example
// Image/DriverImageRule.Holds/NoImports, and does not hide the outcome of the others.
INSTANTIATE_TEST_SUITE_P(Image, DriverImageRule, testing::ValuesIn(ImageRules()), RuleName);

// The debug image loads under the same rules as the one that ships.
class DebugImageRule : public testing::TestWithParam<Rule> {};

TEST_P(DebugImageRule, Holds) {
  ASSERT_FALSE(DebugImage().Bytes.empty()) << "cannot read " << DEBUG_IMAGE;
  EXPECT_EQ(GetParam().Check(DebugImage()), "");
}

INSTANTIATE_TEST_SUITE_P(Image, DebugImageRule, testing::ValuesIn(ImageRules()), RuleName);

// So does the L3 image.
class L3ImageRule : public testing::TestWithParam<Rule> {};

TEST_P(L3ImageRule, Holds) {
  ASSERT_FALSE(L3Image().Bytes.empty()) << "cannot read " << L3_IMAGE;
  EXPECT_EQ(GetParam().Check(L3Image()), "");
}

INSTANTIATE_TEST_SUITE_P(Image, L3ImageRule, testing::ValuesIn(ImageRules()), RuleName);

// The C platform drivers (platform/) are built by the same rules for the
// same firmware.
const ImageContext &PlatformImage(const std::string &Name) {
  // A std::map never moves its elements on insertion, so references returned earlier stay valid
  // when another image is loaded. ImageVersion relies on this when it collects pointers to several
  // entries.
  static std::map<std::string, ImageContext> Loaded;
  auto Found = Loaded.find(Name);
  if (Found == Loaded.end()) {
    Found = Loaded.emplace(Name, Load((std::string(BINARY_DIR) + "/" + Name + ".efi").c_str())).first;
  }
  return Found->second;
}

class PlatformImageRule : public testing::TestWithParam<std::tuple<const char *, Rule>> {};

TEST_P(PlatformImageRule, Holds) {
  const auto &[Name, Check] = GetParam();
  ASSERT_FALSE(PlatformImage(Name).Bytes.empty()) << "cannot read " << BINARY_DIR << "/" << Name << ".efi";
  EXPECT_EQ(Check.Check(PlatformImage(Name)), "");
}

// Pairs each of the three driver names with every rule.
INSTANTIATE_TEST_SUITE_P(Image, PlatformImageRule,
                         testing::Combine(testing::Values("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe",
                                                          "CpuidProcessorInfoDxe"),
                                          testing::ValuesIn(ImageRules())),
                         [](const testing::TestParamInfo<PlatformImageRule::ParamType> &Info) {
                           // The image name has to be part of the test name, because the rule name
                           // alone would occur once per driver and GoogleTest rejects duplicates.
                           // A result looks like StaticProcessorInfoDxe_NoImports.
                           return std::string(std::get<0>(Info.param)) + "_" + std::get<1>(Info.param).Name;
                         });

// The header's image version is the release's MAJOR.MINOR, in every image.
TEST(ImageVersion, IsTheProjectsInEveryImage) {
  // Pointers avoid copying whole images. They refer to function-local statics, which outlive the
  // test.
  std::vector<std::pair<std::string, const ImageContext *>> Images = {
      {DRIVER_IMAGE, &DriverImage()}, {DEBUG_IMAGE, &DebugImage()}, {L3_IMAGE, &L3Image()}};
  for (const char *Name : {"SmbiosTableAdapterDxe", "StaticProcessorInfoDxe", "CpuidProcessorInfoDxe"}) {
    Images.emplace_back(Name, &PlatformImage(Name));
  }
  for (const auto &[Name, Context] : Images) {
    PeImage Image;
    std::string Error;
    // An image that cannot be parsed ends the test, since its version fields would mean nothing. A
    // version mismatch lets the loop go on to the remaining images.
    ASSERT_TRUE(ParsePeImage(Context->Bytes, &Image, &Error)) << Name << ": " << Error;
    EXPECT_EQ(Image.MajorImageVersion, PROJECT_VERSION_MAJOR) << Name;
    EXPECT_EQ(Image.MinorImageVersion, PROJECT_VERSION_MINOR) << Name;
  }
}

// Compares raw bytes, so it finds only text stored one byte per character and would miss the same
// text in UTF-16.
bool Holds(const std::vector<uint8_t> &Bytes, const std::string &Text) {
  return std::search(Bytes.begin(), Bytes.end(), Text.begin(), Text.end()) != Bytes.end();
}

// Every line of the log starts with its prefix, so an image without the
// prefix writes no line; the byte-for-byte check of a build with the option
// explicitly off is in image_reproducible.
TEST(DebugLog, OnlyTheDebugImageCarriesIt) {
#ifdef DRIVER_IMAGE_LOGS
  // An image configured to log contains the prefix, so the first expectation below could not hold
  // for it.
  GTEST_SKIP() << "this build's ProcessorSmbiosDxe.efi is configured to log";
#endif
  // Without this, an unreadable driver image would pass, because no text is found in an empty
  // buffer.
  ASSERT_FALSE(DriverImage().Bytes.empty());
  ASSERT_FALSE(DebugImage().Bytes.empty());
  EXPECT_FALSE(Holds(DriverImage().Bytes, "driver: ")) << DRIVER_IMAGE;
  for (const char *Text : {"driver: ", "second call failed", "service's own block", "null block", "short block",
                           "empty version", "version without NUL", "allocation failure"}) {
    EXPECT_TRUE(Holds(DebugImage().Bytes, Text)) << Text;
  }
}

// The fixture holds a pointer table, so it has DIR64 entries that the rules
// must accept: present, pointing into the image, covering every address.
TEST(AbsoluteAddressFixture, MeetsEveryRuleWithItsRelocations) {
  const ImageContext &Context = FixtureImage();
  ASSERT_FALSE(Context.Bytes.empty()) << "cannot read " << FIXTURE_IMAGE;
  PeImage Image;
  std::string Error;
  ASSERT_TRUE(ParsePeImage(Context.Bytes, &Image, &Error)) << Error;
  std::vector<BaseRelocation> Relocations;
  ASSERT_TRUE(ReadBaseRelocations(Context.Bytes, Image, &Relocations, &Error)) << Error;
  size_t Dir64 = 0;
  for (const BaseRelocation &R : Relocations) {
    // The comparison adds 1 or 0, so entries of other types, such as the padding that fills up a
    // relocation block, are not counted.
    Dir64 += R.Type == REL_BASED_DIR64;
  }
  EXPECT_EQ(Dir64, 2u) << "one per table entry";
  for (const Rule &R : ImageRules()) {
    EXPECT_EQ(R.Check(Context), "") << R.Name;
  }
}

// Writes the low Width bytes of Value in little-endian order: 0x10B with width 2 becomes 0B 01. A
// range beyond the end changes nothing and records a failure, but the assertion leaves only this
// function, so the calling edit carries on.
void Put(std::vector<uint8_t> &Bytes, uint64_t Offset, uint64_t Value, unsigned Width) {
  ASSERT_LE(Offset + Width, Bytes.size());
  for (unsigned Byte = 0; Byte < Width; Byte++) {
    Bytes[Offset + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
  }
}

// The inverse of Put. The caller must make sure that Width bytes exist at Offset. The cast comes
// before the shift because a width of 8 shifts by up to 56 bits, which an int cannot hold.
uint64_t Get(const std::vector<uint8_t> &Bytes, uint64_t Offset, unsigned Width) {
  uint64_t Value = 0;
  for (unsigned Byte = 0; Byte < Width; Byte++) {
    Value |= static_cast<uint64_t>(Bytes[Offset + Byte]) << (8 * Byte);
  }
  return Value;
}

// The result refers into Image and is valid only as long as Image is. ASSERT macros need a void
// function, so a missing name is recorded with ADD_FAILURE and an empty static section keeps the
// reference valid.
const Section &Named(const PeImage &Image, const std::string &Name) {
  for (const Section &S : Image.Sections) {
    if (S.Name == Name) {
      return S;
    }
  }
  static const Section None;
  ADD_FAILURE() << "no section " << Name;
  return None;
}

// File offset of the first relocation entry of the fixture.
uint64_t FirstRelocationEntry(const PeImage &Image) {
  // The directory holds an address in the loaded image, which its section maps to a file position.
  // The final 8 skips the block's header, a page address and a block size of 4 bytes each. With
  // the directory at 0x5000, in a section loaded at 0x5000 and stored at 0x1000, the result is
  // 0x1008.
  DataDirectory D = Image.Directory(DIR_BASERELOC);
  const Section *S = Image.SectionAt(D.VirtualAddress, D.Size);
  return S == nullptr ? 0 : S->RawOffset + (D.VirtualAddress - S->VirtualAddress) + 8;
}

// Asks for 8 bytes because the caller overwrites a whole 64-bit address there, which must lie
// within one section.
uint64_t FileOffsetOfRva(const PeImage &Image, uint32_t Rva) {
  const Section *S = Image.SectionAt(Rva, 8);
  return S == nullptr ? 0 : S->RawOffset + (Rva - S->VirtualAddress);
}

// With Wide set, a zero byte after each character gives the UTF-16LE form of ASCII text.
void AppendText(std::vector<uint8_t> &Bytes, const std::string &Text, bool Wide) {
  for (char C : Text) {
    Bytes.push_back(static_cast<uint8_t>(C));
    if (Wide) {
      Bytes.push_back(0);
    }
  }
}

// Edit receives the bytes to change and the parse of the unedited image, from which it takes
// offsets and old values. Rule is the name handed to CheckRule. OnFixture selects the image that
// is known to contain relocation entries.
struct Fault {
  const char *Name;
  bool OnFixture;
  std::function<void(std::vector<uint8_t> &, const PeImage &)> Edit;
  const char *Rule;
};

// Each edit should leave the rest of the image as it was, so that the named rule fails for the
// intended reason.
const Fault Faults[] = {
    {"Pe32Header", false, [](auto &B, auto &I) { Put(B, I.MagicOffset(), 0x10B, 2); }, "Pe32PlusAmd64"},
    {"I386Machine", false, [](auto &B, auto &I) { Put(B, I.MachineOffset(), 0x14C, 2); }, "Pe32PlusAmd64"},
    {"ApplicationSubsystem", false, [](auto &B, auto &I) { Put(B, I.SubsystemOffset(), 10, 2); },
     "BootServiceDriver"},
    {"ImportDirectory", false,
     [](auto &B, auto &I) {
       // A directory entry is a 4-byte address followed by a 4-byte size, hence the second write
       // at + 4.
       Put(B, I.DirectoryOffset(DIR_IMPORT), 0x1000, 4);
       Put(B, I.DirectoryOffset(DIR_IMPORT) + 4, 0x28, 4);
     },
     "NoImports"},
    {"ImportAddressTable", false, [](auto &B, auto &I) { Put(B, I.DirectoryOffset(DIR_IAT) + 4, 8, 4); },
     "NoImports"},
    {"SectionAlignment64", false, [](auto &B, auto &I) { Put(B, I.SectionAlignmentOffset(), 64, 4); },
     "PageAlignedSections"},
    {"SectionOffPage", false,
     [](auto &B, auto &I) {
       // Offset 12 in a section header is its VirtualAddress. Adding 0x40 turns 0x3000, say, into
       // 0x3040, which is no longer on a page boundary.
       const Section &S = Named(I, ".data");
       Put(B, S.HeaderOffset + 12, S.VirtualAddress + 0x40, 4);
     },
     "PageAlignedSections"},
    {"WritableCode", false,
     [](auto &B, auto &I) {
       // Offset 36 in a section header is its Characteristics. The new bit is ORed in so that the
       // execute bit stays set, as the rule concerns the combination.
       const Section &S = Named(I, ".text");
       Put(B, S.HeaderOffset + 36, S.Characteristics | SCN_MEM_WRITE, 4);
     },
     "WritableNotExecutable"},
    {"ExecutableData", false,
     [](auto &B, auto &I) {
       const Section &S = Named(I, ".data");
       Put(B, S.HeaderOffset + 36, S.Characteristics | SCN_MEM_EXECUTE, 4);
     },
     "WritableNotExecutable"},
    {"NxCleared", false,
     [](auto &B, auto &I) { Put(B, I.DllCharacteristicsOffset(), I.DllCharacteristics & ~DLL_NX_COMPAT, 2); },
     "NxCompat"},
    {"FixedBase", false,
     [](auto &B, auto &I) {
       Put(B, I.DllCharacteristicsOffset(), I.DllCharacteristics & ~DLL_DYNAMIC_BASE, 2);
     },
     "Relocatable"},
    {"RelocsStripped", false,
     [](auto &B, auto &I) { Put(B, I.CharacteristicsOffset(), I.Characteristics | FILE_RELOCS_STRIPPED, 2); },
     "Relocatable"},
    // An absolute address in the driver's code, as a movabs of a global would
    // leave, with no relocation for it.
    {"UnrelocatedAddress", false,
     [](auto &B, auto &I) { Put(B, Named(I, ".text").RawOffset + 3, I.ImageBase + I.EntryPoint, 8); },
     "AbsoluteAddressesRelocated"},
    {"RelocationsDropped", true, [](auto &B, auto &I) { Put(B, I.DirectoryOffset(DIR_BASERELOC) + 4, 0, 4); },
     "AbsoluteAddressesRelocated"},
    {"HighLowRelocation", true,
     [](auto &B, auto &I) {
       // An entry keeps its type in the top 4 bits and the offset within the page in the low 12.
       // Only the type changes here: 0xA010 becomes 0x3010.
       uint64_t Entry = FirstRelocationEntry(I);
       Put(B, Entry, (Get(B, Entry, 2) & 0x0FFF) | 0x3000, 2);
     },
     "Relocatable"},
    {"RelocatedValueOutsideImage", true,
     [](auto &B, auto &I) {
       // Follows the entry to the address it relocates and spoils that value, leaving the entry
       // itself intact. The page address stands 8 bytes before the first entry: page 0x4000 with
       // entry 0xA010 gives 0x4010. The new value points 0x1000 past the end of the image.
       uint64_t Entry = FirstRelocationEntry(I);
       uint32_t Page = static_cast<uint32_t>(Get(B, Entry - 8, 4));
       uint32_t Rva = Page + static_cast<uint32_t>(Get(B, Entry, 2) & 0x0FFF);
       Put(B, FileOffsetOfRva(I, Rva), I.ImageBase + I.SizeOfImage + 0x1000, 8);
     },
     "Relocatable"},
    {"RelocationBlockOverruns", true,
     [](auto &B, auto &I) { Put(B, FirstRelocationEntry(I) - 4, 0x10000, 4); }, "Relocatable"},
    {"DebugDirectory", false,
     [](auto &B, auto &I) {
       Put(B, I.DirectoryOffset(DIR_DEBUG), Named(I, ".text").VirtualAddress, 4);
       Put(B, I.DirectoryOffset(DIR_DEBUG) + 4, 0x1C, 4);
     },
     "NoDebugDirectory"},
    {"BuildFolder", false, [](auto &B, auto &) { AppendText(B, BINARY_DIR, false); }, "NoBuildPaths"},
    {"SourceFolderUtf16", false, [](auto &B, auto &) { AppendText(B, SOURCE_DIR, true); }, "NoBuildPaths"},
    // A rule must not pass an image it cannot read, even one whose rule would
    // hold vacuously, such as no section being writable and executable.
    {"TruncatedSectionTable", false, [](auto &B, auto &I) { B.resize(I.OptionalHeaderOffset + 240 + 20); },
     "WritableNotExecutable"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Fault.
void PrintTo(const Fault &F, std::ostream *Out) { *Out << F.Name << " caught by " << F.Rule; }

class RuleCatches : public testing::TestWithParam<Fault> {};

TEST_P(RuleCatches, Fault) {
  const Fault &F = GetParam();
  const ImageContext &Original = F.OnFixture ? FixtureImage() : DriverImage();
  ASSERT_FALSE(Original.Bytes.empty());
  // Shows that the failure expected at the end comes from the edit and was not there before.
  ASSERT_EQ(CheckRule(F.Rule, Original), "") << "the unedited image must pass";
  PeImage Image;
  std::string Error;
  ASSERT_TRUE(ParsePeImage(Original.Bytes, &Image, &Error)) << Error;

  ImageContext Edited = Original;
  F.Edit(Edited.Bytes, Image);
  // An edit that wrote the value already present, or whose write was refused by Put, would prove
  // nothing about the rule.
  ASSERT_NE(Edited.Bytes, Original.Bytes);
  EXPECT_NE(CheckRule(F.Rule, Edited), "");
}

INSTANTIATE_TEST_SUITE_P(Image, RuleCatches, testing::ValuesIn(Faults),
                         [](const testing::TestParamInfo<Fault> &Info) { return Info.param.Name; });

} // namespace
