// SPDX-License-Identifier: BSD-2-Clause-Patent
// One load of the driver on the host bench, for counting the driver's own
// instructions under callgrind.
//
//   instructions_load [rich|leaf0-vendor|rich-l3]
//
// rich: the bench's default world (rich block, vendor in leaf 0x80000000).
// rich-l3: the same, for the L3 image's driver, which also publishes the
// rich block's level-3 record.
// leaf0-vendor: the same, but leaf 0x80000000 names no vendor, so the driver
// also reads leaf 0.

#include <cstdio>
#include <cstring>

#include "FakeWorld.h"

int main(int Argc, char **Argv) {
  const char *World = Argc > 1 ? Argv[1] : "rich";
  bench::World Bench;
  size_t Records = 3;
  if (std::strcmp(World, "leaf0-vendor") == 0) {
    Bench.Cpuid[0x80000000] = bench::CpuidRegisters{0x80000008, 0, 0, 0};
  } else if (std::strcmp(World, "rich-l3") == 0) {
    Records = 4;
  } else if (std::strcmp(World, "rich") != 0) {
    std::fprintf(stderr, "usage: instructions_load [rich|leaf0-vendor|rich-l3]\n");
    return 2;
  }
  EFI_STATUS Status = Bench.Run();
  // A count is only worth reading for a load that did the whole job.
  if (Status != EFI_SUCCESS || Bench.Records.size() != Records || !Bench.Faults.empty()) {
    std::fprintf(stderr, "instructions_load: the load did not publish %zu sound records\n", Records);
    return 1;
  }
  return 0;
}
