// SPDX-License-Identifier: BSD-2-Clause-Patent
// The records the driver must publish for a block, and what it keeps of the
// hand-over, written out from the record layouts and the driver's rules
// alone, independently of the driver's code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Uefi.h"

namespace bench {

// Where the pointer the driver passed to the second GetInfo call points
// after it. A pointer the size query wrote is replaced by the driver's
// allocation before the second call, which then fills the buffer.
enum class BlockSource { DriverBuffer, InsideDriverBuffer, ServiceBlock, FirstCallPointer, Null };

struct HandOver {
  EFI_STATUS SecondCall;  // the second GetInfo call's status
  BlockSource Source;
  size_t Length;          // the driver's allocation, or the length the service reports for its own
  size_t Offset = 0;      // InsideDriverBuffer: where in the allocation the pointer points
};

struct BlockOutcome {
  bool Publishes;         // records come from the block
  EFI_STATUS Status;      // what obtaining the block returns
  bool BufferKept;        // the driver's runtime-services buffer stays allocated
};

// A pointer into the driver's buffer is read only to the buffer's end, and
// only a buffer that records come from stays; the service's own block is
// never the driver's to release.
inline BlockOutcome ExpectedBlockOutcome(const HandOver &H) {
  constexpr size_t BlockReadLength = 137;
  if ((H.SecondCall & 0x8000000000000000ULL) != 0) return {false, H.SecondCall, false};
  size_t Readable = H.Length;
  if (H.Source == BlockSource::InsideDriverBuffer) Readable = H.Offset <= H.Length ? H.Length - H.Offset : 0;
  if (H.Source == BlockSource::Null || Readable < BlockReadLength) return {false, EFI_BAD_BUFFER_SIZE, false};
  return {true, EFI_SUCCESS, H.Source != BlockSource::ServiceBlock};
}

namespace expected {

inline void Put16(std::vector<uint8_t> &R, size_t At, uint16_t V) {
  R[At] = V & 0xFF;
  R[At + 1] = V >> 8;
}

// Empty strings are left out; a set without strings is a double NUL.
inline void AppendStrings(std::vector<uint8_t> &R, const std::vector<std::string> &Strings) {
  bool Any = false;
  for (const std::string &S : Strings) {
    if (S.empty()) continue;
    R.insert(R.end(), S.begin(), S.end());
    R.push_back(0);
    Any = true;
  }
  if (!Any) R.push_back(0);
  R.push_back(0);
}

}  // namespace expected

// Cache Information as the table stores it: the 14 bytes of the block's
// entry at Entry (0x6D for level 1, 0x7B for level 2, 0x89 for level 3) at
// 0x05.
inline std::vector<uint8_t> ExpectedCacheRecord(const std::vector<uint8_t> &Block, size_t Entry,
                                                uint16_t Handle, const std::string &Name) {
  std::vector<uint8_t> R(0x13, 0);
  R[0] = 7;
  R[1] = 0x13;
  expected::Put16(R, 2, Handle);
  R[4] = 1;
  std::copy_n(Block.begin() + Entry, 14, R.begin() + 5);
  expected::AppendStrings(R, {Name});
  return R;
}

// Processor Information as the table stores it, with the vendor string the
// processor reports and the handles of the cache records (0xFFFF: none).
inline std::vector<uint8_t> ExpectedProcessorRecord(const std::vector<uint8_t> &B, const std::string &Vendor,
                                                    uint16_t Handle, uint16_t L1, uint16_t L2,
                                                    uint16_t L3 = 0xFFFF) {
  const char *Area = reinterpret_cast<const char *>(&B[0x1A]);
  std::string Version(Area, std::find(Area, Area + 76, 0) - Area);
  std::vector<uint8_t> R(0x30, 0);
  R[0] = 4;
  R[1] = 0x30;
  expected::Put16(R, 2, Handle);
  uint8_t Next = 1;
  R[0x04] = Next++;
  R[0x05] = B[0x00];
  R[0x06] = B[0x01];
  R[0x07] = Vendor.empty() ? 0 : Next++;
  std::copy_n(B.begin() + 0x06, 4, R.begin() + 0x08);
  std::copy_n(B.begin() + 0x02, 4, R.begin() + 0x0C);
  R[0x10] = Version.empty() ? 0 : Next++;
  R[0x11] = B[0x0A];
  std::copy_n(B.begin() + 0x0B, 2, R.begin() + 0x12);
  std::copy_n(B.begin() + 0x0D, 2, R.begin() + 0x14);
  std::copy_n(B.begin() + 0x0D, 2, R.begin() + 0x16);
  R[0x18] = B[0x11];
  R[0x19] = B[0x12];
  expected::Put16(R, 0x1A, L1);
  expected::Put16(R, 0x1C, L2);
  expected::Put16(R, 0x1E, L3);
  std::copy_n(B.begin() + 0x13, 3, R.begin() + 0x23);
  std::copy_n(B.begin() + 0x16, 4, R.begin() + 0x26);
  std::copy_n(B.begin() + 0x67, 6, R.begin() + 0x2A);
  expected::AppendStrings(R, {"P0", Vendor, Version});
  return R;
}

}  // namespace bench
