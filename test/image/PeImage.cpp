// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "PeImage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

namespace image {
namespace {

// Turns the raw bytes of a PE file into a PeImage and judges them against a fixed table of rules.
// ParsePeImage checks each header against the file's length before reading it, ReadBaseRelocations
// walks the relocation blocks of an image parsed that way, and the rule functions build on both.
// CheckRule finds a rule by name and hands it the ImageContext. Rules share no state: one that
// needs the headers parses them again through Parsed.
bool Fits(const std::vector<uint8_t> &Bytes, uint64_t Offset, uint64_t Length) {
  return Offset <= Bytes.size() && Length <= Bytes.size() - Offset;
}

// Assembles a little-endian number whatever the host's byte order: the bytes 0B 02 with Width 2
// give 0x0B | 0x02 << 8 = 0x20B. Nothing is bounds-checked here, so the caller must have covered
// the range first, and Width must not exceed 8.
uint64_t Read(const std::vector<uint8_t> &Bytes, uint64_t Offset, unsigned Width) {
  uint64_t Value = 0;
  for (unsigned Byte = 0; Byte < Width; Byte++) {
    Value |= static_cast<uint64_t>(Bytes[Offset + Byte]) << (8 * Byte);
  }
  return Value;
}

// The longest result is 0x with 16 digits, 18 characters and a NUL, which the buffer holds.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Header fields come first in every rule: a rule on an unreadable image fails
// with the reason instead of reading garbage.
struct Parsed {
  PeImage Image;
  std::string Error;
  bool Ok;
  // When Ok is false, Image may be half filled, so a rule must return Error before it looks at
  // Image.
  explicit Parsed(const ImageContext &Context) { Ok = ParsePeImage(Context.Bytes, &Image, &Error); }
};

// The initialized bytes of a section: those both in its virtual range and in
// the file. Loaders zero the rest.
uint32_t InitializedSize(const Section &S) { return std::min(S.VirtualSize, S.RawSize); }

// Translates Rva to a file offset through its section. With VirtualSize 0x1000 and RawSize 0x200,
// section offset 0x1F8 is the last that can be read, since 0x1F8 + 8 = 0x200; beyond it the file
// holds no bytes for the value.
bool ReadAtRva(const std::vector<uint8_t> &Bytes, const PeImage &Image, uint32_t Rva, uint64_t *Value) {
  const Section *S = Image.SectionAt(Rva, 8);
  if (S == nullptr || Rva - S->VirtualAddress + 8 > InitializedSize(*S)) {
    return false;
  }
  *Value = Read(Bytes, S->RawOffset + (Rva - S->VirtualAddress), 8);
  return true;
}

std::string CheckFormat(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  std::string Wrong;
  // ParsePeImage reads the fields at their PE32+ offsets whatever the magic says, so rejecting
  // another format is left to this test.
  if (P.Image.Magic != PE32PLUS_MAGIC) {
    Wrong += "optional header magic " + Hex(P.Image.Magic) + " is not PE32+; ";
  }
  if (P.Image.Machine != MACHINE_AMD64) {
    Wrong += "machine " + Hex(P.Image.Machine) + " is not AMD64; ";
  }
  return Wrong;
}

std::string CheckSubsystem(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  if (P.Image.Subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    return "subsystem " + std::to_string(P.Image.Subsystem) + ", not 11 (EFI boot service driver)";
  }
  return "";
}

std::string CheckNoImports(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  std::string Wrong;
  const std::pair<uint32_t, const char *> Directories[] = {
      {DIR_IMPORT, "import"}, {DIR_IAT, "import address table"}, {DIR_DELAY_IMPORT, "delay import"}};
  for (auto [Index, Name] : Directories) {
    DataDirectory D = P.Image.Directory(Index);
    // A directory counts as absent when both fields are zero. One beyond the header's directory
    // count reads as zero too, through Directory.
    if (D.VirtualAddress != 0 || D.Size != 0) {
      Wrong += std::string(Name) + " directory at " + Hex(D.VirtualAddress) + " size " + Hex(D.Size) + "; ";
    }
  }
  return Wrong;
}

std::string CheckPageAlignment(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  std::string Wrong;
  // Exactly one page is required, so a larger alignment such as 0x2000 fails as well.
  if (P.Image.SectionAlignment != PAGE_SIZE) {
    Wrong += "SectionAlignment " + Hex(P.Image.SectionAlignment) + "; ";
  }
  for (const Section &S : P.Image.Sections) {
    if (S.VirtualAddress % PAGE_SIZE != 0) {
      Wrong += S.Name + " at " + Hex(S.VirtualAddress) + "; ";
    }
  }
  return Wrong;
}

std::string CheckWritableNotExecutable(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  std::string Wrong;
  for (const Section &S : P.Image.Sections) {
    if ((S.Characteristics & SCN_MEM_WRITE) != 0 && (S.Characteristics & SCN_MEM_EXECUTE) != 0) {
      Wrong += S.Name + " is writable and executable (" + Hex(S.Characteristics) + "); ";
    }
  }
  return Wrong;
}

std::string CheckNxCompat(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  if ((P.Image.DllCharacteristics & DLL_NX_COMPAT) == 0) {
    return "DllCharacteristics " + Hex(P.Image.DllCharacteristics) + " lacks NX_COMPAT";
  }
  return "";
}

// Checks the two header flags first, then follows each DIR64 entry to the value it patches. An
// image without a relocation directory has no entries to follow, so the flags alone decide.
std::string CheckRelocatable(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  const PeImage &Image = P.Image;
  std::string Wrong;
  if ((Image.DllCharacteristics & DLL_DYNAMIC_BASE) == 0) {
    Wrong += "DYNAMIC_BASE clear; ";
  }
  if ((Image.Characteristics & FILE_RELOCS_STRIPPED) != 0) {
    Wrong += "RELOCS_STRIPPED set; ";
  }
  std::vector<BaseRelocation> Relocations;
  std::string Error;
  if (!ReadBaseRelocations(Context.Bytes, Image, &Relocations, &Error)) {
    // Flag findings gathered so far go in front of the table's error, so neither hides the other.
    return Wrong + Error;
  }
  for (const BaseRelocation &R : Relocations) {
    if (R.Type == REL_BASED_ABSOLUTE) {
      continue; // padding that ends a block on a 4-byte boundary
    }
    if (R.Type != REL_BASED_DIR64) {
      Wrong += "relocation of type " + std::to_string(R.Type) + " at " + Hex(R.Rva) + "; ";
      continue;
    }
    // The stored value must be an address at the preferred base. With ImageBase 0x180000000 and
    // SizeOfImage 0x6000, 0x180005FFF passes and 0x180006000, one past the end, is reported.
    uint64_t Value = 0;
    if (!ReadAtRva(Context.Bytes, Image, R.Rva, &Value)) {
      Wrong += "relocation at " + Hex(R.Rva) + " outside the image's initialized data; ";
    } else if (Value < Image.ImageBase || Value >= Image.ImageBase + Image.SizeOfImage) {
      Wrong += "relocated value " + Hex(Value) + " at " + Hex(R.Rva) + " points outside the image; ";
    }
  }
  return Wrong;
}

// An absolute address of the image, wherever it sits, is an 8-byte value in
// [ImageBase, ImageBase + SizeOfImage). Every byte offset is tried, code
// included, since constants share the code section. Each hit needs a DIR64
// entry, or the image breaks when loaded anywhere but its preferred base.
std::string CheckAbsoluteAddressesRelocated(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  const PeImage &Image = P.Image;
  std::vector<BaseRelocation> Relocations;
  std::string Error;
  if (!ReadBaseRelocations(Context.Bytes, Image, &Relocations, &Error)) {
    return Error;
  }
  std::set<uint32_t> Relocated;
  for (const BaseRelocation &R : Relocations) {
    if (R.Type == REL_BASED_DIR64) {
      Relocated.insert(R.Rva);
    }
  }
  std::string Wrong;
  for (const Section &S : Image.Sections) {
    // This is at most RawSize, which parsing checked against the file, so the reads below stay in
    // bounds. A section without file data gives 0 and is skipped.
    uint32_t Size = InitializedSize(S);
    // The bound is a sum because Size - 8 would wrap for a section shorter than 8 bytes. With Size
    // 10 the offsets tried are 0, 1 and 2.
    for (uint32_t Offset = 0; Offset + 8 <= Size; Offset++) {
      uint64_t Value = Read(Context.Bytes, S.RawOffset + Offset, 8);
      uint32_t Rva = S.VirtualAddress + Offset;
      if (Value >= Image.ImageBase && Value < Image.ImageBase + Image.SizeOfImage &&
          Relocated.count(Rva) == 0) {
        Wrong += "absolute address " + Hex(Value) + " at " + Hex(Rva) + " in " + S.Name +
                 " has no relocation; ";
      }
    }
  }
  return Wrong;
}

std::string CheckNoDebugDirectory(const ImageContext &Context) {
  Parsed P(Context);
  if (!P.Ok) {
    return P.Error;
  }
  DataDirectory D = P.Image.Directory(DIR_DEBUG);
  if (D.VirtualAddress != 0 || D.Size != 0) {
    return "debug directory at " + Hex(D.VirtualAddress) + " size " + Hex(D.Size);
  }
  return "";
}

// Paths are searched in the whole file, headers and padding included, as
// 8-bit text and as UTF-16.
std::string CheckNoBuildPaths(const ImageContext &Context) {
  std::string Wrong;
  for (const std::string &Path : Context.BuildPaths) {
    // std::search finds an empty needle at the very start, so an empty path would be reported at
    // offset 0.
    if (Path.empty()) {
      continue;
    }
    std::vector<uint8_t> Narrow(Path.begin(), Path.end());
    std::vector<uint8_t> Wide;
    // Little-endian UTF-16 for ASCII characters: "C:" becomes 43 00 3A 00.
    for (char C : Path) {
      Wide.push_back(static_cast<uint8_t>(C));
      Wide.push_back(0);
    }
    for (const auto &Needle : {Narrow, Wide}) {
      // Only the first hit of each form is reported. Wide is twice as long as Path, which is how
      // the message below tells the two apart.
      auto Hit = std::search(Context.Bytes.begin(), Context.Bytes.end(), Needle.begin(), Needle.end());
      if (Hit != Context.Bytes.end()) {
        Wrong += "\"" + Path + "\" at file offset " + Hex(Hit - Context.Bytes.begin()) +
                 (Needle.size() == Path.size() ? "" : " (UTF-16)") + "; ";
      }
    }
  }
  return Wrong;
}

} // namespace

// The sums are 64-bit so that a range near the top cannot wrap: Rva 0xFFFFFFFC with Length 8 ends
// at 0x100000004, not at 4. A range that runs past the end of its section does not match it. The
// pointer refers into Sections and is valid only while that vector is unchanged.
const Section *PeImage::SectionAt(uint32_t Rva, uint32_t Length) const {
  for (const Section &S : Sections) {
    if (Rva >= S.VirtualAddress && static_cast<uint64_t>(Rva) + Length <=
                                       static_cast<uint64_t>(S.VirtualAddress) + S.VirtualSize) {
      return &S;
    }
  }
  return nullptr;
}

// Each header locates the next: the DOS header gives the PE offset, the COFF header the optional
// header's size, and that size the section table. The order of the steps therefore matters, and
// each Fits check covers the reads that follow it.
bool ParsePeImage(const std::vector<uint8_t> &Bytes, PeImage *Image, std::string *Error) {
  *Image = PeImage{};
  if (!Fits(Bytes, 0, 64) || Bytes[0] != 'M' || Bytes[1] != 'Z') {
    *Error = "no MZ header";
    return false;
  }
  Image->PeOffset = static_cast<uint32_t>(Read(Bytes, 0x3C, 4));
  // The 24 bytes are the signature, PE and two NULs, and the 20-byte COFF header, so the COFF
  // reads below need no check of their own.
  if (!Fits(Bytes, Image->PeOffset, 24) || Read(Bytes, Image->PeOffset, 4) != 0x4550) {
    *Error = "no PE signature at " + Hex(Image->PeOffset);
    return false;
  }
  uint32_t Coff = Image->PeOffset + 4;
  Image->Machine = static_cast<uint16_t>(Read(Bytes, Coff, 2));
  uint16_t SectionCount = static_cast<uint16_t>(Read(Bytes, Coff + 2, 2));
  uint16_t OptionalSize = static_cast<uint16_t>(Read(Bytes, Coff + 16, 2));
  Image->Characteristics = static_cast<uint16_t>(Read(Bytes, Coff + 18, 2));

  uint32_t Opt = Coff + 20;
  Image->OptionalHeaderOffset = Opt;
  // A PE32+ optional header has 112 fixed bytes before its directories. This check covers each
  // read up to the count at Opt + 108.
  if (OptionalSize < 112 || !Fits(Bytes, Opt, OptionalSize)) {
    *Error = "optional header of " + std::to_string(OptionalSize) + " bytes does not fit";
    return false;
  }
  Image->Magic = static_cast<uint16_t>(Read(Bytes, Opt, 2));
  Image->EntryPoint = static_cast<uint32_t>(Read(Bytes, Opt + 16, 4));
  Image->ImageBase = Read(Bytes, Opt + 24, 8);
  Image->SectionAlignment = static_cast<uint32_t>(Read(Bytes, Opt + 32, 4));
  Image->FileAlignment = static_cast<uint32_t>(Read(Bytes, Opt + 36, 4));
  Image->SizeOfImage = static_cast<uint32_t>(Read(Bytes, Opt + 56, 4));
  Image->SizeOfHeaders = static_cast<uint32_t>(Read(Bytes, Opt + 60, 4));
  Image->MajorImageVersion = static_cast<uint16_t>(Read(Bytes, Opt + 44, 2));
  Image->MinorImageVersion = static_cast<uint16_t>(Read(Bytes, Opt + 46, 2));
  Image->Subsystem = static_cast<uint16_t>(Read(Bytes, Opt + 68, 2));
  Image->DllCharacteristics = static_cast<uint16_t>(Read(Bytes, Opt + 70, 2));
  uint32_t DirectoryCount = static_cast<uint32_t>(Read(Bytes, Opt + 108, 4));
  // Capping the count first keeps the multiplication from overflowing. Sixteen directories need
  // 112 + 8 * 16 = 240 bytes.
  if (DirectoryCount > 16 || 112 + 8 * DirectoryCount > OptionalSize) {
    *Error = std::to_string(DirectoryCount) + " data directories do not fit the optional header";
    return false;
  }
  for (uint32_t Index = 0; Index < DirectoryCount; Index++) {
    uint32_t At = Opt + 112 + 8 * Index;
    Image->Directories.push_back(DataDirectory{static_cast<uint32_t>(Read(Bytes, At, 4)),
                                               static_cast<uint32_t>(Read(Bytes, At + 4, 4))});
  }

  // The table follows the stated size of the optional header, which may be larger than its
  // directories need.
  uint32_t Table = Opt + OptionalSize;
  if (!Fits(Bytes, Table, 40ull * SectionCount)) {
    *Error = "section table does not fit the file";
    return false;
  }
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    uint32_t At = Table + 40 * Index;
    Section S;
    // A name of exactly 8 characters has no NUL in the header, so the length limit ends it.
    for (uint32_t Char = 0; Char < 8 && Bytes[At + Char] != 0; Char++) {
      S.Name += static_cast<char>(Bytes[At + Char]);
    }
    S.VirtualSize = static_cast<uint32_t>(Read(Bytes, At + 8, 4));
    S.VirtualAddress = static_cast<uint32_t>(Read(Bytes, At + 12, 4));
    S.RawSize = static_cast<uint32_t>(Read(Bytes, At + 16, 4));
    S.RawOffset = static_cast<uint32_t>(Read(Bytes, At + 20, 4));
    S.Characteristics = static_cast<uint32_t>(Read(Bytes, At + 36, 4));
    S.HeaderOffset = At;
    // With RawSize 0 the offset is not checked, so RawOffset of such a section must not be used
    // for reading.
    if (S.RawSize != 0 && !Fits(Bytes, S.RawOffset, S.RawSize)) {
      *Error = "section " + S.Name + " data does not fit the file";
      return false;
    }
    Image->Sections.push_back(S);
  }
  return true;
}

// Flattens the blocks into one list in table order, padding entries included, so callers must look
// at Type. Image must have been parsed from the same Bytes, as its offsets are trusted here. After
// a failure the list may still hold entries of earlier blocks.
bool ReadBaseRelocations(const std::vector<uint8_t> &Bytes, const PeImage &Image,
                         std::vector<BaseRelocation> *Relocations, std::string *Error) {
  Relocations->clear();
  DataDirectory D = Image.Directory(DIR_BASERELOC);
  if (D.Size == 0) {
    return true;
  }
  const Section *S = Image.SectionAt(D.VirtualAddress, D.Size);
  // SectionAt bounds the directory by VirtualSize, which may exceed the file data. The second test
  // keeps the walk inside RawSize.
  if (S == nullptr || D.VirtualAddress - S->VirtualAddress + D.Size > S->RawSize) {
    *Error = "relocation directory " + Hex(D.VirtualAddress) + " size " + Hex(D.Size) +
             " is not inside a section's file data";
    return false;
  }
  uint64_t At = S->RawOffset + (D.VirtualAddress - S->VirtualAddress);
  uint64_t End = At + D.Size;
  while (At < End) {
    if (End - At < 8) {
      *Error = "truncated relocation block at " + Hex(At);
      return false;
    }
    uint32_t Page = static_cast<uint32_t>(Read(Bytes, At, 4));
    uint32_t BlockSize = static_cast<uint32_t>(Read(Bytes, At + 4, 4));
    // A size below the 8-byte block header is refused because a zero would leave At where it is
    // and the loop would not end. Entries are 2 bytes each, hence the even size.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > End - At) {
      *Error = "relocation block at " + Hex(At) + " has size " + Hex(BlockSize);
      return false;
    }
    for (uint64_t Entry = At + 8; Entry < At + BlockSize; Entry += 2) {
      // The top 4 bits are the type, the low 12 the offset in the page: 0xA018 in the block of
      // page 0x3000 gives type 10, DIR64, at 0x3018.
      uint16_t Word = static_cast<uint16_t>(Read(Bytes, Entry, 2));
      Relocations->push_back(BaseRelocation{Page + (Word & 0xFFFu), static_cast<uint16_t>(Word >> 12)});
    }
    At += BlockSize;
  }
  return true;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. CheckRule can find only what is listed here.
const std::vector<Rule> &ImageRules() {
  static const std::vector<Rule> Rules = {
      {"Pe32PlusAmd64", CheckFormat},
      {"BootServiceDriver", CheckSubsystem},
      {"NoImports", CheckNoImports},
      {"PageAlignedSections", CheckPageAlignment},
      {"WritableNotExecutable", CheckWritableNotExecutable},
      {"NxCompat", CheckNxCompat},
      {"Relocatable", CheckRelocatable},
      {"AbsoluteAddressesRelocated", CheckAbsoluteAddressesRelocated},
      {"NoDebugDirectory", CheckNoDebugDirectory},
      {"NoBuildPaths", CheckNoBuildPaths},
  };
  return Rules;
}

std::string CheckRule(const char *Name, const ImageContext &Context) {
  for (const Rule &R : ImageRules()) {
    if (std::string(R.Name) == Name) {
      return R.Check(Context);
    }
  }
  // An unknown name gives a non-empty text, so a mistyped rule counts as failed rather than met.
  return std::string("no rule named ") + Name;
}

// A file that cannot be opened gives an empty vector, which ParsePeImage then refuses with "no MZ
// header".
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

} // namespace image
