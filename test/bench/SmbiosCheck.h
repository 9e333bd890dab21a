// SPDX-License-Identifier: BSD-2-Clause-Patent
// Independent checks and output of SMBIOS structures, for the bench's table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FakeWorld.h"

namespace bench {

// What makes Bytes not a well-formed SMBIOS structure: the formatted length
// must fit, the string set must end with its double NUL exactly at the end,
// no string may be empty, and every string field must name a string present.
// Empty when the structure is well formed.
std::vector<std::string> StructureProblems(const uint8_t *Bytes, size_t Length);

// The strings of a structure's string set, in order.
std::vector<std::string> StructureStrings(const std::vector<uint8_t> &Bytes);

// A file that `dmidecode --from-dump` reads: an SMBIOS 3.0 entry point, the
// records and an end-of-table record.
std::vector<uint8_t> DmidecodeDump(const std::vector<PublishedRecord> &Records);

}  // namespace bench
