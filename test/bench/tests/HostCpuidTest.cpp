// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's ReadCpuid on the host processor, against the compiler's own
// CPUID intrinsic. Leaves whose answers depend on the core that runs them
// (APIC identifiers in leaves 1 and 0xB) are left out.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/Records.h"

namespace {

struct Registers {
  uint32_t Eax, Ebx, Ecx, Edx;
  bool operator==(const Registers &) const = default;
};
void PrintTo(const Registers &R, std::ostream *Out) {
  *Out << std::hex << "{" << R.Eax << ", " << R.Ebx << ", " << R.Ecx << ", " << R.Edx << "}";
}

Registers Intrinsic(uint32_t Leaf, uint32_t Subleaf) {
  Registers R{};
  __cpuid_count(Leaf, Subleaf, R.Eax, R.Ebx, R.Ecx, R.Edx);
  return R;
}

Registers Driver(uint32_t Leaf, uint32_t Subleaf) {
  // Filled with a pattern so a register the driver leaves unwritten shows.
  Registers R{0xDEADBEEF, 0xDEADBEEF, Subleaf, 0xDEADBEEF};
  ReadCpuid(Leaf, &R.Eax, &R.Ebx, &R.Ecx, &R.Edx);
  return R;
}

struct Query {
  uint32_t Leaf, Subleaf;
};

std::vector<Query> QueriesTheHostAnswers() {
  const uint32_t MaxBasic = Intrinsic(0, 0).Eax;
  std::vector<Query> Queries = {{0, 0}, {0x80000000, 0}};
  for (uint32_t Leaf : {4u, 7u, 0xDu}) {
    if (Leaf > MaxBasic) continue;
    for (uint32_t Subleaf = 0; Subleaf < 4; Subleaf++) Queries.push_back({Leaf, Subleaf});
  }
  return Queries;
}

TEST(HostCpuid, AnswersAsTheIntrinsicDoes) {
  for (const Query &Q : QueriesTheHostAnswers()) {
    SCOPED_TRACE("leaf " + std::to_string(Q.Leaf) + " sub-leaf " + std::to_string(Q.Subleaf));
    EXPECT_EQ(Driver(Q.Leaf, Q.Subleaf), Intrinsic(Q.Leaf, Q.Subleaf));
  }
}

// Matching the intrinsic says little about ECX unless some leaf answers
// differently per sub-leaf; find one on this host and check both answers.
TEST(HostCpuid, PassesTheSubleafInEcx) {
  for (const Query &Q : QueriesTheHostAnswers()) {
    if (Q.Subleaf == 0 || Intrinsic(Q.Leaf, Q.Subleaf) == Intrinsic(Q.Leaf, 0)) continue;
    EXPECT_EQ(Driver(Q.Leaf, 0), Intrinsic(Q.Leaf, 0));
    EXPECT_EQ(Driver(Q.Leaf, Q.Subleaf), Intrinsic(Q.Leaf, Q.Subleaf));
    return;
  }
  GTEST_SKIP() << "no leaf among 4, 7 and 0xD answers differently per sub-leaf on this host";
}

TEST(HostCpuid, SkipsNullEaxEbxEdx) {
  const Registers Want = Intrinsic(0, 0);
  uint32_t Ecx = 0;
  ReadCpuid(0, nullptr, nullptr, &Ecx, nullptr);
  EXPECT_EQ(Ecx, Want.Ecx);

  uint32_t Ebx = 0;
  Ecx = 0;
  ReadCpuid(0, nullptr, &Ebx, &Ecx, nullptr);
  EXPECT_EQ(Ebx, Want.Ebx);
  EXPECT_EQ(Ecx, Want.Ecx);

  uint32_t Eax = 0, Edx = 0;
  Ecx = 0;
  ReadCpuid(0, &Eax, nullptr, &Ecx, &Edx);
  EXPECT_EQ(Eax, Want.Eax);
  EXPECT_EQ(Edx, Want.Edx);
}

}  // namespace
