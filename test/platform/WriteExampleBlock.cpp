// SPDX-License-Identifier: BSD-2-Clause-Patent
// Writes the block TestPlatform.efi serves, the example processor, to a file:
// the same bytes tools/run's boot hands the driver, for tools/preview.
#include <cstdio>

#include "TestPlatform.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::FILE *Out = std::fopen(argv[1], "wb");
  if (Out == nullptr || std::fwrite(&ExampleProcessor, sizeof(ExampleProcessor), 1, Out) != 1 ||
      std::fclose(Out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
