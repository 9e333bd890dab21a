// SPDX-License-Identifier: BSD-2-Clause-Patent
// Writes the block the test platform serves for the example processor, byte
// for byte, to the file named by its first argument: what a capture on the
// platform must reproduce, and a block to try tools/preview on. With a case's
// name after it, the block that case's image serves (tools/run CASE gives its
// warnings, and a --block run replays it).
#include <cstdio>
#include <cstring>

#include "TestPlatform.h"

namespace {

struct NAMED_CASE {
  const char *Name;
  PLATFORM_BLOCK_CASE Case;
};

constexpr NAMED_CASE Cases[] = {
    {"Example", PLATFORM_BLOCK_CASE::Example},     {"EmptyVersion", PLATFORM_BLOCK_CASE::EmptyVersion},
    {"VersionWithoutNul", PLATFORM_BLOCK_CASE::VersionWithoutNul},
    {"ShortBlock", PLATFORM_BLOCK_CASE::ShortBlock}, {"ZeroedL2", PLATFORM_BLOCK_CASE::ZeroedL2},
    {"Smbios26", PLATFORM_BLOCK_CASE::Smbios26},   {"ShortL3", PLATFORM_BLOCK_CASE::ShortL3},
    {"ZeroedL3", PLATFORM_BLOCK_CASE::ZeroedL3},
};

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2 && Argc != 3) {
    std::fprintf(stderr, "usage: %s FILE [CASE]\n", Argv[0]);
    return 2;
  }
  PLATFORM_BLOCK_CASE Case = PLATFORM_BLOCK_CASE::Example;
  bool Known = Argc == 2;
  for (const NAMED_CASE &Named : Cases) {
    if (Argc == 3 && std::strcmp(Argv[2], Named.Name) == 0) {
      Case = Named.Case;
      Known = true;
    }
  }
  if (!Known) {
    std::fprintf(stderr, "%s: no case %s\n", Argv[0], Argv[2]);
    return 2;
  }
  PLATFORM_PROCESSOR_BLOCK Block;
  UINTN Size = CaseBlock(
      Case, &Block, [](VOID *To, const VOID *From, UINTN Bytes) { std::memcpy(To, From, Bytes); },
      [](VOID *To, UINTN Bytes, UINT8 Value) { std::memset(To, Value, Bytes); });
  std::FILE *Out = std::fopen(Argv[1], "wb");
  if (Out == nullptr || std::fwrite(&Block, Size, 1, Out) != 1 || std::fclose(Out) != 0) {
    std::perror(Argv[1]);
    return 1;
  }
  return 0;
}
