// SPDX-License-Identifier: BSD-2-Clause-Patent
// Writes the block the test platform serves for the example processor, byte
// for byte, to the file named by its argument: what a capture on the platform
// must reproduce, and a block to try tools/preview on.
#include <cstdio>

#include "TestPlatform.h"

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", Argv[0]);
    return 2;
  }
  std::FILE *Out = std::fopen(Argv[1], "wb");
  if (Out == nullptr || std::fwrite(&ExampleProcessor, sizeof(ExampleProcessor), 1, Out) != 1 ||
      std::fclose(Out) != 0) {
    std::perror(Argv[1]);
    return 1;
  }
  return 0;
}
