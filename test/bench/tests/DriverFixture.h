// SPDX-License-Identifier: BSD-2-Clause-Patent
// The default world with its call log, and the few views of it that the
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "CallLog.h"
#include "FakeWorld.h"
#include "SmbiosCheck.h"

namespace bench::tests {

using Bytes = std::vector<uint8_t>;

// Concatenates pieces of an expected record: byte lists and texts without
// their NUL, so every terminator in an expectation is spelled out.
inline Bytes Record(std::initializer_list<Bytes> Pieces) {
  Bytes All;
  for (const Bytes &Piece : Pieces) All.insert(All.end(), Piece.begin(), Piece.end());
  return All;
}
inline Bytes Text(const std::string &S) { return Bytes(S.begin(), S.end()); }

inline uint16_t Word(const Bytes &B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }

class DriverTest : public ::testing::Test {
 protected:
  World W;
  CallLog Log{W};

  // The records as the driver handed them over, in add order.
  const std::vector<HandedRecord> &Handed() const { return Log.Handed; }
  std::vector<uint8_t> HandedTypes() const {
    std::vector<uint8_t> Types;
    for (const HandedRecord &R : Log.Handed) Types.push_back(R.Bytes[0]);
    return Types;
  }
  // The one processor record; fails the test when there is not exactly one.
  const Bytes &Type4() const;
  // Every record the table took was well formed and nothing the world
  // watches went wrong.
  void ExpectCleanWorld() const;
};

}  // namespace bench::tests
