// SPDX-License-Identifier: BSD-2-Clause-Patent
// A small PE32+ reader and the rules a shipped driver image must meet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image {

constexpr uint16_t PE32PLUS_MAGIC = 0x20B;
constexpr uint16_t MACHINE_AMD64 = 0x8664;
constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;

constexpr uint16_t FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t DLL_DYNAMIC_BASE = 0x0040;
constexpr uint16_t DLL_NX_COMPAT = 0x0100;

constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

constexpr uint32_t DIR_IMPORT = 1;
constexpr uint32_t DIR_BASERELOC = 5;
constexpr uint32_t DIR_DEBUG = 6;
constexpr uint32_t DIR_IAT = 12;
constexpr uint32_t DIR_DELAY_IMPORT = 13;

constexpr uint16_t REL_BASED_ABSOLUTE = 0;
constexpr uint16_t REL_BASED_DIR64 = 10;

constexpr uint32_t PAGE_SIZE = 4096;

struct DataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t RawSize = 0;
  uint32_t RawOffset = 0;
  uint32_t Characteristics = 0;
  // File offset of this section's header, for tests that edit it.
  uint32_t HeaderOffset = 0;
};

struct BaseRelocation {
  uint32_t Rva = 0;
  uint16_t Type = 0;
};

// The header fields the rules read, with the file offsets of those a test
// edits. Every offset and size is checked against the file while parsing.
struct PeImage {
  uint32_t PeOffset = 0;
  uint32_t OptionalHeaderOffset = 0;
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  uint32_t EntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t MajorImageVersion = 0;
  uint16_t MinorImageVersion = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;

  // Offsets of fields within the file, for tests that edit them.
  uint32_t MachineOffset() const { return PeOffset + 4; }
  uint32_t CharacteristicsOffset() const { return PeOffset + 22; }
  uint32_t MagicOffset() const { return OptionalHeaderOffset; }
  uint32_t SectionAlignmentOffset() const { return OptionalHeaderOffset + 32; }
  uint32_t SubsystemOffset() const { return OptionalHeaderOffset + 68; }
  uint32_t DllCharacteristicsOffset() const { return OptionalHeaderOffset + 70; }
  uint32_t DirectoryOffset(uint32_t Index) const { return OptionalHeaderOffset + 112 + 8 * Index; }

  DataDirectory Directory(uint32_t Index) const {
    return Index < Directories.size() ? Directories[Index] : DataDirectory{};
  }
  // The section whose virtual range holds [Rva, Rva + Length), or null.
  const Section *SectionAt(uint32_t Rva, uint32_t Length) const;
};

// Parses Bytes; on failure returns false and says why in Error.
bool ParsePeImage(const std::vector<uint8_t> &Bytes, PeImage *Image, std::string *Error);

// Reads the base relocation blocks. False with Error on a malformed table.
bool ReadBaseRelocations(const std::vector<uint8_t> &Bytes, const PeImage &Image,
                         std::vector<BaseRelocation> *Relocations, std::string *Error);

// The rules, each checked on its own. A rule returns an empty string when the
// image meets it, otherwise what is wrong.
struct ImageContext {
  std::vector<uint8_t> Bytes;
  // Strings that must not occur in the image: the source and build folders.
  std::vector<std::string> BuildPaths;
};

struct Rule {
  const char *Name;
  std::string (*Check)(const ImageContext &Context);
};

const std::vector<Rule> &ImageRules();
std::string CheckRule(const char *Name, const ImageContext &Context);

std::vector<uint8_t> ReadFile(const std::string &Path);

} // namespace image
