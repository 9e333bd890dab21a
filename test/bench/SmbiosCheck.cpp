// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "SmbiosCheck.h"

#include <cstring>

namespace bench {
namespace {

// Offsets of the string-number fields of the types the driver publishes.
std::vector<size_t> StringFields(uint8_t Type) {
  // A type without a case gets no offsets, so StructureProblems still checks its layout but none
  // of its string numbers.
  switch (Type) {
    case 4: return {0x04, 0x07, 0x10, 0x20, 0x21, 0x22};
    case 7: return {0x04};
    default: return {};
  }
}

}  // namespace

std::vector<std::string> StructureProblems(const uint8_t *Bytes, size_t Length) {
  std::vector<std::string> Problems;
  // Six is the 4-byte header plus two NULs. This return and the next keep the later reads in
  // bounds: Length - 2 cannot wrap, and Bytes[Formatted] exists.
  if (Length < 6) {
    Problems.push_back("shorter than a header and a double NUL");
    return Problems;
  }
  size_t Formatted = Bytes[1];
  if (Formatted < 4 || Formatted + 2 > Length) {
    Problems.push_back("formatted length " + std::to_string(Formatted) + " does not fit in " +
                       std::to_string(Length) + " bytes");
    return Problems;
  }
  if (Bytes[Length - 1] != 0 || Bytes[Length - 2] != 0) {
    Problems.push_back("string set does not end with a double NUL");
    return Problems;
  }
  // Walk the strings up to the first double NUL; it must be the record's end.
  size_t Count = 0;
  size_t At = Formatted;
  if (Bytes[At] == 0) {
    // An empty set is just its two NULs, so a formatted length of 27 needs a record of exactly 29
    // bytes.
    if (At + 2 != Length) Problems.push_back("empty string set is followed by more bytes");
  } else {
    // Each pass steps over one string and its NUL; a NUL where a string would start ends the set.
    // With 4 formatted bytes and then "A" and two NULs, At goes from 4 to 6, and 6 + 1 matches the
    // length of 7.
    while (At < Length && Bytes[At] != 0) {
      size_t End = At;
      while (End < Length && Bytes[End] != 0) End++;
      Count++;
      At = End + 1;
    }
    if (At + 1 != Length) {
      Problems.push_back("string set ends at " + std::to_string(At + 1) + ", record at " +
                         std::to_string(Length));
    }
  }
  for (size_t Field : StringFields(Bytes[0])) {
    // String numbers count from 1 and 0 means no string, so 0 passes. An offset at or past the
    // formatted length would read the string set instead of a field, so it is skipped.
    if (Field < Formatted && Bytes[Field] > Count) {
      Problems.push_back("field 0x" + std::to_string(Field) + " names string " +
                         std::to_string(Bytes[Field]) + " of " + std::to_string(Count));
    }
  }
  return Problems;
}

std::vector<std::string> StructureStrings(const std::vector<uint8_t> &Bytes) {
  std::vector<std::string> Strings;
  if (Bytes.size() < 2) return Strings;
  // The record is not validated first. The bounds tests in both loops make a truncated one give
  // fewer strings, or a last string that stops at the buffer's end.
  size_t At = Bytes[1];
  while (At < Bytes.size() && Bytes[At] != 0) {
    size_t End = At;
    while (End < Bytes.size() && Bytes[End] != 0) End++;
    Strings.emplace_back(reinterpret_cast<const char *>(&Bytes[At]), End - At);
    At = End + 1;
  }
  return Strings;
}

std::vector<uint8_t> DmidecodeDump(const std::vector<PublishedRecord> &Records) {
  std::vector<uint8_t> Table;
  for (const PublishedRecord &R : Records) Table.insert(Table.end(), R.Bytes.begin(), R.Bytes.end());
  const uint8_t EndOfTable[] = {127, 4, 0xFE, 0xFF, 0, 0};
  Table.insert(Table.end(), EndOfTable, EndOfTable + sizeof EndOfTable);

  // dmidecode reads the entry point at offset 0 and the table at the address
  // the entry point names, taken as a file offset.
  constexpr uint32_t TableOffset = 0x20;
  std::vector<uint8_t> File(TableOffset + Table.size(), 0);
  std::memcpy(&File[TableOffset], Table.data(), Table.size());
  std::memcpy(File.data(), "_SM3_", 5);
  File[6] = 0x18;  // entry point length
  File[7] = 3;     // SMBIOS 3.0
  File[8] = 0;
  File[9] = 0;     // docrev
  File[10] = 1;    // entry point revision
  uint32_t MaxSize = static_cast<uint32_t>(Table.size());
  std::memcpy(&File[12], &MaxSize, 4);
  uint64_t Address = TableOffset;
  std::memcpy(&File[16], &Address, 8);
  uint8_t Sum = 0;
  // File[5] is still 0 here, so the negated sum makes all 24 bytes add up to 0 modulo 256: a sum
  // of 0x9C stores 0x64. Every other entry point field must be set before this.
  for (size_t I = 0; I < 0x18; I++) Sum += File[I];
  File[5] = static_cast<uint8_t>(-Sum);
  return File;
}

}  // namespace bench
