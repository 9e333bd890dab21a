// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "DriverFixture.h"

#include "driver/Driver.h"

namespace bench::tests {

const Bytes &DriverTest::Type4() const {
  // Gives the function something to return by reference when no processor record was handed over.
  static const Bytes None;
  const HandedRecord *Found = nullptr;
  int Count = 0;
  for (const HandedRecord &R : Log.Handed) {
    if (R.Bytes[0] == 4) {
      Found = &R;
      Count++;
    }
  }
  // Not fatal, so the test goes on with the last match or an empty record; check the size before
  // indexing.
  EXPECT_EQ(Count, 1) << "processor records handed over";
  return Found != nullptr ? Found->Bytes : None;
}

void DriverTest::ExpectCleanWorld() const {
  EXPECT_TRUE(W.Faults.empty()) << ::testing::PrintToString(W.Faults);
  // Checks the bytes as the driver wrote them, not the table's copies.
  for (const HandedRecord &R : Log.Handed) {
    EXPECT_TRUE(StructureProblems(R.Bytes.data(), R.Bytes.size()).empty())
        << ::testing::PrintToString(StructureProblems(R.Bytes.data(), R.Bytes.size()));
  }
}

}  // namespace bench::tests
