// SPDX-License-Identifier: BSD-2-Clause-Patent
// preview: shows the records the driver would publish for a processor
// information block, for the teams who write the service that hands it over.
//
// The driver's own record building runs on the host bench against the block,
// with the host's CPUID for the vendor; nothing here rebuilds a record. Built
// twice: preview with the default image's driver, preview_l3 with the L3
// image's, which preview runs for --l3.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "SmbiosCheck.h"
#include "records/Records.h"

namespace {

// These are the process exit statuses, which scripts can test. They are all zero or above, so
// ParseArguments can use -1 to tell main to carry on.
constexpr int ExitPublished = 0;
constexpr int ExitNothingPublished = 1;
constexpr int ExitError = 2;

// A block is a few hundred bytes; anything this large is the wrong file.
constexpr size_t MaxBlockBytes = 64 * 1024;

// The offset is taken within PROCESSOR_INFO_ENTRY but is used as an index into the whole block,
// which holds as long as that entry starts the block. The same goes for the core, thread and
// family offsets below.
constexpr size_t VersionOffset = __builtin_offsetof(PROCESSOR_INFO_ENTRY, Version);

#ifdef PROCESSOR_SMBIOS_L3
// With this true, --l3 is already met and main goes on in this process. In the other build, main
// hands over to preview_l3 instead.
constexpr bool L3Image = true;
#else
constexpr bool L3Image = false;
#endif

const char Usage[] =
    "usage: tools/preview [--l3] [--dump FILE | --check] BLOCK\n"
    "\n"
    "Runs the driver's record building on BLOCK, a file holding the processor\n"
    "information block as the platform's service returns it, and prints each\n"
    "record the driver publishes in hex and as dmidecode decodes it.\n"
    "\n"
    "  --l3         what the L3 image (PROCESSOR_SMBIOS_L3, build/l3/) publishes: also\n"
    "               an \"L3 CACHE\" record from the level-3 entry at 0x89, when the\n"
    "               block holds all of it (151 bytes) and it has a size\n"
    "  --dump FILE  also write the published table as a `dmidecode --from-dump` file\n"
    "  --check      only the warnings on the block's form, no records (tools/run\n"
    "               gives them for the blocks it captures and replays)\n"
    "  -h, --help   show this help\n"
    "\n"
    "The vendor string comes from this host's CPUID. DMIDECODE names another\n"
    "dmidecode to run.\n"
    "\n"
    "Warnings go to stderr where the driver takes a sound form for the block and\n"
    "where its fields contradict each other (exit status 0 all the same).\n"
    "\n"
    "Exit status: 0 records published; 1 nothing published (block too short);\n"
    "2 bad arguments, an empty, unreadable or too large block file, or an\n"
    "unwritable --dump file.\n";

struct Options {
  std::string Block;
  std::string Dump;
  bool Check = false;
  bool L3 = false;
};

// Returns the exit status so that a caller can print the message and leave in one return
// statement.
int UsageError(const std::string &Message) {
  std::fprintf(stderr, "error: %s\n\n%s", Message.c_str(), Usage);
  return ExitError;
}

// Returns -1 when the arguments are good, else the exit status.
int ParseArguments(int Argc, char **Argv, Options *Out) {
  bool HaveBlock = false;
  // Set by "--", after which an argument is taken as the BLOCK name even if it starts with a dash.
  bool OptionsEnded = false;
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    // Arguments are handled left to right, so the first help request or error decides: "-h
    // --bogus" prints the help with status 0, while "--bogus -h" is an error.
    if (!OptionsEnded && (Arg == "-h" || Arg == "--help")) {
      std::fputs(Usage, stdout);
      return ExitPublished;
    }
    if (!OptionsEnded && Arg == "--") {
      OptionsEnded = true;
      continue;
    }
    if (!OptionsEnded && Arg == "--l3") {
      Out->L3 = true;
      continue;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test for the
    // "--dump=FILE" form.
    if (!OptionsEnded && (Arg == "--dump" || Arg.rfind("--dump=", 0) == 0)) {
      if (Arg == "--dump") {
        if (I + 1 >= Argc) return UsageError("--dump needs a file name");
        Out->Dump = Argv[++I];
      } else {
        Out->Dump = Arg.substr(7);
      }
      // Catches both "--dump=" and an empty argument after --dump. An empty Dump stands for "no
      // dump wanted" everywhere else, so it must not come from the option itself.
      if (Out->Dump.empty()) return UsageError("--dump needs a file name");
      continue;
    }
    if (!OptionsEnded && Arg == "--check") {
      Out->Check = true;
      continue;
    }
    // A lone "-" passes as a BLOCK name and is opened as a file of that name, not as standard
    // input.
    if (!OptionsEnded && Arg.size() > 1 && Arg[0] == '-') {
      return UsageError("unknown option " + Arg);
    }
    if (HaveBlock) return UsageError("one BLOCK file only (got '" + Out->Block + "' and '" + Arg + "')");
    Out->Block = Arg;
    HaveBlock = true;
  }
  if (!HaveBlock) return UsageError("no BLOCK file given");
  // Tested after the loop so that the two options clash in either order.
  if (Out->Check && !Out->Dump.empty()) return UsageError("--check writes no --dump file");
  // By any name: a link to the block file is the block file.
  struct stat DumpInfo {}, BlockInfo {};
  // WriteFile truncates its target, which would destroy the input block. stat follows links, and
  // an equal device and inode mean the same file. If either stat fails there is no clash to
  // report: the dump file may not exist yet, and a missing block file is reported by ReadBlock.
  if (!Out->Dump.empty() && stat(Out->Dump.c_str(), &DumpInfo) == 0 && stat(Out->Block.c_str(), &BlockInfo) == 0 &&
      DumpInfo.st_dev == BlockInfo.st_dev && DumpInfo.st_ino == BlockInfo.st_ino) {
    return UsageError("--dump " + Out->Dump + " is the BLOCK file " + Out->Block + ": name another file");
  }
  return -1;
}

// On success Bytes holds exactly what was read, from 1 to MaxBlockBytes bytes. On failure the
// message has been printed and the contents of Bytes are not to be used.
bool ReadBlock(const std::string &Path, std::vector<uint8_t> *Bytes) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    std::fprintf(stderr, "error: cannot open block file '%s': %s\n", Path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat Info {};
  // Opening a directory for reading succeeds, so it has to be told apart here. If fstat fails,
  // Info stays zero, neither type test matches, and the read loop below decides.
  if (fstat(Fd, &Info) == 0 && S_ISDIR(Info.st_mode)) {
    std::fprintf(stderr, "error: '%s' is a directory, not a block file\n", Path.c_str());
    close(Fd);
    return false;
  }
  // The size is compared for regular files, where st_size gives the content length; a large one is
  // refused without reading it. Pipes and devices are held to the limit by the count of bytes
  // read.
  if (S_ISREG(Info.st_mode) && static_cast<uintmax_t>(Info.st_size) > MaxBlockBytes) {
    std::fprintf(stderr, "error: '%s' is %ju bytes; a block file may hold at most %zu bytes (64 KiB)\n",
                 Path.c_str(), static_cast<uintmax_t>(Info.st_size), MaxBlockBytes);
    close(Fd);
    return false;
  }
  // Read one byte past the limit so pipes and special files are held to it too.
  Bytes->resize(MaxBlockBytes + 1);
  size_t Have = 0;
  // read may return less than was asked for, as it often does on a pipe, so the loop goes on until
  // end of file or a full buffer.
  while (Have < Bytes->size()) {
    ssize_t Got = read(Fd, Bytes->data() + Have, Bytes->size() - Have);
    // A signal that arrives before any data is no failure, so the read is tried again.
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      std::fprintf(stderr, "error: cannot read block file '%s': %s\n", Path.c_str(), std::strerror(errno));
      close(Fd);
      return false;
    }
    if (Got == 0) break;
    Have += static_cast<size_t>(Got);
  }
  close(Fd);
  if (Have == 0) {
    std::fprintf(stderr, "error: the block file '%s' is empty\n", Path.c_str());
    return false;
  }
  // A file of 65536 bytes leaves Have at the limit and passes. Anything longer fills the extra
  // byte, giving 65537, and is refused.
  if (Have > MaxBlockBytes) {
    std::fprintf(stderr, "error: '%s' holds more than %zu bytes (64 KiB), too many for a block file\n",
                 Path.c_str(), MaxBlockBytes);
    return false;
  }
  Bytes->resize(Have);
  return true;
}

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  FILE *File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) {
    std::fprintf(stderr, "error: cannot write dump file '%s': %s\n", Path.c_str(), std::strerror(errno));
    return false;
  }
  bool Ok = std::fwrite(Bytes.data(), 1, Bytes.size(), File) == Bytes.size();
  // fclose may change errno, so the reason for a short write is saved first.
  int WriteErrno = errno;
  // fclose writes out what stdio still buffers, so a full disk may show up only here. It runs
  // whether or not the write succeeded, but its error replaces nothing that was already saved.
  if (std::fclose(File) != 0 && Ok) {
    Ok = false;
    WriteErrno = errno;
  }
  if (!Ok) {
    std::fprintf(stderr, "error: cannot write dump file '%s': %s\n", Path.c_str(), std::strerror(WriteErrno));
  }
  return Ok;
}

// Returns exactly 12 characters, four each from EBX, EDX and ECX in that order. NUL bytes are kept
// in the string, and WarnAboutHostVendor searches for them.
std::string Vendor(uint32_t Leaf) {
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  ReadCpuid(Leaf, &Eax, &Ebx, &Ecx, &Edx);
  const UINT32 Registers[] = {Ebx, Edx, Ecx};
  std::string Text;
  for (int Byte = 0; Byte < 12; Byte++) {
    // Takes the lowest byte of a register first: 0x64636261 gives "abcd". Byte 5, for example,
    // comes from Registers[1], which is EDX, shifted right by 8.
    Text.push_back(static_cast<char>(Registers[Byte / 4] >> (8 * (Byte % 4))));
  }
  return Text;
}

// A count as SMBIOS gives it: 0xFF in the byte says the word holds it.
unsigned Count(const std::vector<uint8_t> &Block, size_t ByteAt, size_t WordAt) {
  // The word is little-endian. A byte of 0x10 gives 16 and the word is ignored; a byte of 0xFF
  // with word bytes 0x20 0x01 gives 0x0120, or 288. There is no bounds check, so the caller must
  // know that the block reaches both fields.
  return Block[ByteAt] == 0xFF ? Block[WordAt] | Block[WordAt + 1] << 8 : Block[ByteAt];
}

// Says where fields of the block contradict each other. The driver copies
// them as they are, so a reader of the table meets the same contradiction.
void WarnAboutContradictions(const std::vector<uint8_t> &Block) {
  // The order matters: the index plus one is the level the entry should state, and the offsets
  // rise, so the loop can stop at the first entry that does not fit.
  const struct {
    const char *Name;
    size_t At;
  } Levels[] = {{"level-1", __builtin_offsetof(PROCESSOR_INFO_BLOCK, L1Cache)},
                {"level-2", __builtin_offsetof(PROCESSOR_INFO_BLOCK, L2Cache)},
                {"level-3", __builtin_offsetof(PROCESSOR_INFO_BLOCK_L3, L3Cache)}};
  for (unsigned Level = 1; Level <= 3; Level++) {
    size_t At = Levels[Level - 1].At;
    // Ends the loop for a block that stops before or inside the level-3 entry; a partial entry is
    // not looked at.
    if (Block.size() < At + sizeof(CACHE_INFO_ENTRY)) break;
    CACHE_INFO_ENTRY Entry;
    // Copied out because an entry can start at an odd offset, such as 0x89 for level 3, where
    // reading its fields in place could be misaligned.
    std::memcpy(&Entry, &Block[At], sizeof(Entry));
    // A level-3 entry of no size is no cache, whatever it says; an entry of
    // zeros says nothing.
    if (Level == 3 && Entry.MaximumSize == 0 && Entry.InstalledSize == 0) break;
    const uint8_t *Bytes = &Block[At];
    // An empty entry skips its own check but not those of the levels after it.
    if (std::all_of(Bytes, Bytes + sizeof(Entry), [](uint8_t Byte) { return Byte == 0; })) continue;
    // Bits 2:0 hold the level less one. A configuration of 0x0180 in the level-2 entry has 0
    // there, so it says level 1 and draws the warning.
    unsigned Said = (Entry.CacheConfiguration & 7) + 1;
    if (Said != Level) {
      std::fprintf(stderr,
                   "warning: the %s entry at 0x%02zX says level %u in its Cache Configuration (0x%04X, bits 2:0 "
                   "= %u): dmidecode shows \"Level %u\" for the \"L%u CACHE\" record\n",
                   Levels[Level - 1].Name, At, Said, Entry.CacheConfiguration, Said - 1, Said, Level);
    }
  }

  constexpr size_t CoreCountAt = __builtin_offsetof(PROCESSOR_INFO_ENTRY, CoreCount);
  constexpr size_t EnabledAt = __builtin_offsetof(PROCESSOR_INFO_ENTRY, CoresEnabled);
  constexpr size_t ThreadsAt = __builtin_offsetof(PROCESSOR_INFO_ENTRY, ThreadCount);
  // These reads rely on WarnAboutSoundForms having returned early for a block shorter than
  // PROCESSOR_INFO_BLOCK.
  unsigned Cores = Count(Block, CoreCountAt, __builtin_offsetof(PROCESSOR_INFO_ENTRY, CoreCount2));
  unsigned Enabled = Count(Block, EnabledAt, __builtin_offsetof(PROCESSOR_INFO_ENTRY, CoresEnabled2));
  unsigned Threads = Count(Block, ThreadsAt, __builtin_offsetof(PROCESSOR_INFO_ENTRY, ThreadCount2));
  // 0 is "unknown", which contradicts nothing.
  if (Cores != 0 && Enabled > Cores) {
    std::fprintf(stderr, "warning: %u cores enabled (0x%02zX) but a core count of %u (0x%02zX): more cores "
                         "enabled than the processor has\n",
                 Enabled, EnabledAt, Cores, CoreCountAt);
  }
  // With 8 cores, 4 threads draw the warning and 8 do not. An unknown core count of 0 cannot
  // trigger it, since no unsigned value is below 0.
  if (Threads != 0 && Threads < Cores) {
    std::fprintf(stderr, "warning: a thread count of %u (0x%02zX) below the core count of %u (0x%02zX): every core "
                         "runs at least one thread\n",
                 Threads, ThreadsAt, Cores, CoreCountAt);
  }

  constexpr size_t FamilyAt = __builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorFamily);
  constexpr size_t Family2At = __builtin_offsetof(PROCESSOR_INFO_ENTRY, ProcessorFamily2);
  // The first field is one byte, the second a little-endian word. 0xC6 with 0x00C6 agrees; 0xC6
  // with 0x0000 is reported.
  unsigned Family = Block[FamilyAt];
  unsigned Family2 = Block[Family2At] | Block[Family2At + 1] << 8;
  // Below 0xFE the two hold the same family; 0xFE says Family 2 holds it.
  if (Family < 0xFE && Family2 != Family) {
    std::fprintf(stderr,
                 "warning: Processor Family 0x%02X (0x%02zX) and Processor Family 2 0x%04X (0x%02zX) differ: "
                 "below 0xFE the two hold the same family (0xFE in Processor Family says Family 2 holds it); "
                 "dmidecode shows Processor Family's, readers of Family 2 another\n",
                 Family, FamilyAt, Family2, Family2At);
  }
}

// Says where the driver took a sound form for this block; false when the block
// is too short or all zero, where nothing else is worth saying.
bool WarnAboutSoundForms(const std::vector<uint8_t> &Block, const bench::World &World) {
  const std::vector<bench::PublishedRecord> &Records = World.Records;
  // This test has to come first: the code below indexes the block at fixed offsets without
  // checking its size again.
  if (Block.size() < sizeof(PROCESSOR_INFO_BLOCK)) {
    // What the driver did with its buffer, as the bench saw it.
    bool Released = !World.Allocations.empty() && World.Allocations[0].Freed;
    std::fprintf(stderr,
                 "warning: the block is %zu bytes, shorter than the %zu bytes (0x00 to 0x88) the driver "
                 "reads: it publishes nothing and %s its buffer\n",
                 Block.size(), sizeof(PROCESSOR_INFO_BLOCK), Released ? "releases" : "keeps");
    return false;
  }

  if (std::all_of(Block.begin(), Block.end(), [](uint8_t Byte) { return Byte == 0; })) {
    std::fprintf(stderr,
                 "warning: all %zu bytes of the block are zero: the service may not have filled it; every "
                 "field is 0, which dmidecode shows as <OUT OF SPEC> where 0 is no defined value\n",
                 Block.size());
    return false;
  }

  // Length stops at the first NUL, or equals PROCESSOR_VERSION_AREA_SIZE when the area has none.
  // The two ends are the special cases reported below.
  const uint8_t *Area = &Block[VersionOffset];
  size_t Length = 0;
  while (Length < PROCESSOR_VERSION_AREA_SIZE && Area[Length] != 0) Length++;
  // The size comes from the record the driver published, not from a calculation here. It stays 0
  // if there is no processor record.
  size_t RecordLength = 0;
  for (const bench::PublishedRecord &R : Records) {
    if (R.Type() == SMBIOS_TYPE_PROCESSOR_INFORMATION) RecordLength = R.Bytes.size();
  }
  if (Length == 0) {
    std::fprintf(stderr,
                 "warning: the version text at 0x1A is empty: the driver writes no version string, so "
                 "Processor Version is 0 and the processor record is %zu bytes\n",
                 RecordLength);
  } else if (Length == PROCESSOR_VERSION_AREA_SIZE) {
    std::fprintf(stderr,
                 "warning: the version area 0x1A to 0x66 holds no NUL: the driver takes its first %zu "
                 "bytes as the version text\n",
                 static_cast<size_t>(PROCESSOR_VERSION_MAX_LENGTH));
  }
  // Checks no more than the driver takes as text, so bytes past its maximum length raise no
  // warning.
  size_t Text = std::min(Length, static_cast<size_t>(PROCESSOR_VERSION_MAX_LENGTH));
  size_t Odd = 0, FirstOdd = 0;
  for (size_t At = 0; At < Text; At++) {
    if (Area[At] < 0x20 || Area[At] > 0x7E) {
      // The count is tested before it goes up, so FirstOdd is set once. It is an offset in the
      // block: a bad third character is reported at 0x1C.
      if (Odd++ == 0) FirstOdd = VersionOffset + At;
    }
  }
  if (Odd > 0) {
    std::fprintf(stderr,
                 "warning: the version text holds %zu byte%s outside printable ASCII, the first at 0x%02zX: "
                 "the driver copies them as they are, and dmidecode shows each byte outside 0x20 to 0x7E as '.'\n",
                 Odd, Odd == 1 ? "" : "s", FirstOdd);
  }
  WarnAboutContradictions(Block);
  // True means the block is long enough and not all zero, even when warnings were printed. main
  // uses it to decide on the vendor warning and the level-3 note.
  return true;
}

// Says where this host's CPUID made the driver take a sound form for the vendor.
void WarnAboutHostVendor() {
  std::string Extended = Vendor(0x80000000);
  // One NUL among the 12 bytes is enough to count as no vendor string. Leaf 0 is looked at only
  // then, so a host with a full string in the extended leaf gets no warning.
  if (Extended.find('\0') != std::string::npos) {
    std::string Basic = Vendor(0);
    if (Basic.find('\0') == std::string::npos) {
      std::fprintf(stderr,
                   "warning: this host's CPUID leaf 0x80000000 holds no vendor string: the driver took "
                   "\"%s\" from leaf 0\n",
                   Basic.c_str());
    } else {
      std::fprintf(stderr,
                   "warning: this host's CPUID names no vendor in leaf 0x80000000 or leaf 0: the driver "
                   "writes no vendor string, so Processor Manufacturer is 0\n");
    }
  }
}

// Where the L3 image leaves the level-3 record out.
void WarnAboutLevel3(const std::vector<uint8_t> &Block) {
  constexpr size_t Entry = __builtin_offsetof(PROCESSOR_INFO_BLOCK_L3, L3Cache);
  // WarnAboutSoundForms has already said that such a block publishes nothing. main calls this
  // function whatever that one returned, so the test is needed here.
  if (Block.size() < sizeof(PROCESSOR_INFO_BLOCK)) return;
  if (Block.size() < sizeof(PROCESSOR_INFO_BLOCK_L3)) {
    std::fprintf(stderr,
                 "warning: the block is %zu bytes, shorter than the %zu bytes that hold the level-3 entry "
                 "(0x89 to 0x96): the L3 image publishes no L3 record, and the L3 link is 0xFFFF\n",
                 Block.size(), sizeof(PROCESSOR_INFO_BLOCK_L3));
    return;
  }
  CACHE_INFO_ENTRY Level3;
  std::memcpy(&Level3, &Block[Entry], sizeof(Level3));
  // Both sizes must be 0 for the entry to count as no cache; one that is not 0 is enough to pass
  // without a warning.
  if (Level3.MaximumSize == 0 && Level3.InstalledSize == 0) {
    std::fprintf(stderr,
                 "warning: the level-3 entry's maximum and installed sizes are 0, no level-3 cache: the L3 "
                 "image publishes no L3 record, and the L3 link is 0xFFFF\n");
  }
}

// Where the default image leaves out a level-3 record the L3 image publishes.
void NoteLevel3(const std::vector<uint8_t> &Block) {
  constexpr size_t Entry = __builtin_offsetof(PROCESSOR_INFO_BLOCK_L3, L3Cache);
  // Stays silent where the L3 image would leave the record out too, so the note appears only when
  // the two images would differ.
  if (Block.size() < sizeof(PROCESSOR_INFO_BLOCK_L3)) return;
  CACHE_INFO_ENTRY Level3;
  std::memcpy(&Level3, &Block[Entry], sizeof(Level3));
  if (Level3.MaximumSize == 0 && Level3.InstalledSize == 0) return;
  std::fprintf(stderr,
               "note: the block holds a level-3 entry (0x89 to 0x96): the default image shown here leaves it "
               "out; the L3 image (--l3) would publish a fourth record, \"L3 CACHE\"\n");
}

// preview --l3 is preview_l3, beside it.
int RunL3Program(char **Argv) {
  std::string Self = Argv[0];
  size_t Slash = Self.rfind('/');
  // Keeps the directory part of the path this program was started with: "build/preview" leads to
  // "build/preview_l3".
  std::string Program = (Slash == std::string::npos ? std::string(".") : Self.substr(0, Slash)) + "/preview_l3";
  // execv returns only on failure; otherwise preview_l3 takes over this process and its exit
  // status. It gets the same arguments, --l3 included, and parses them again, but its own L3Image
  // is true, so it does not hand over a second time.
  execv(Program.c_str(), Argv);
  std::fprintf(stderr, "error: cannot run %s for --l3: %s (build it: cmake --build BUILD --target preview_l3)\n",
               Program.c_str(), std::strerror(errno));
  return ExitError;
}

const char *TypeName(uint8_t Type) {
  switch (Type) {
    case SMBIOS_TYPE_PROCESSOR_INFORMATION: return "Processor Information";
    case SMBIOS_TYPE_CACHE_INFORMATION: return "Cache Information";
    default: return "unexpected type";
  }
}

void PrintHex(const std::vector<uint8_t> &Bytes) {
  for (size_t Row = 0; Row < Bytes.size(); Row += 16) {
    std::printf("  %04zx ", Row);
    // Runs over all 16 columns even in a short last row, where three blanks replace each missing
    // byte so that the text column stays aligned. For 20 bytes, the row at 0010 has 4 bytes and 12
    // blanks.
    for (size_t I = Row; I < Row + 16; I++) {
      if (I < Bytes.size()) {
        std::printf(" %02x", Bytes[I]);
      } else {
        std::printf("   ");
      }
    }
    std::printf("  |");
    for (size_t I = Row; I < Row + 16 && I < Bytes.size(); I++) {
      std::putchar(Bytes[I] >= 0x20 && Bytes[I] < 0x7F ? Bytes[I] : '.');
    }
    std::printf("|\n");
  }
}

bool Executable(const std::string &Path) { return access(Path.c_str(), X_OK) == 0; }

// dmidecode lives in /usr/sbin, which a user's PATH often lacks.
std::string FindDmidecode() {
  const char *Named = std::getenv("DMIDECODE");
  // An empty DMIDECODE counts as unset.
  std::string Name = Named != nullptr && *Named != 0 ? Named : "dmidecode";
  // A name with a slash is a path and is not searched for. If it cannot be executed, the result is
  // empty rather than another dmidecode.
  if (Name.find('/') != std::string::npos) return Executable(Name) ? Name : "";
  std::string Dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The extra directories are for the default name; a program named in DMIDECODE is looked for in
  // PATH alone.
  if (Named == nullptr || *Named == 0) Dirs += ":/usr/sbin:/sbin";
  size_t Start = 0;
  // The comparison includes the end so that the last entry is handled too. "/a:/b" gives the
  // entries at 0 and 3, then Start becomes 6, past the size of 5, and the loop ends.
  while (Start <= Dirs.size()) {
    size_t End = Dirs.find(':', Start);
    if (End == std::string::npos) End = Dirs.size();
    std::string Dir = Dirs.substr(Start, End - Start);
    if (!Dir.empty() && Executable(Dir + "/" + Name)) return Dir + "/" + Name;
    Start = End + 1;
  }
  return "";
}

void RunDmidecode(const std::string &Program, const std::string &DumpPath) {
  // The child writes to the same stdout, so the hex records must be out before it starts or they
  // could appear after its output. Flushing before fork also leaves no buffered text for the child
  // to inherit.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t Child = fork();
  if (Child < 0) {
    std::fprintf(stderr, "note: cannot start dmidecode: %s\n", std::strerror(errno));
    return;
  }
  if (Child == 0) {
    execl(Program.c_str(), Program.c_str(), "--from-dump", DumpPath.c_str(), static_cast<char *>(nullptr));
    std::fprintf(stderr, "note: cannot run %s: %s\n", Program.c_str(), std::strerror(errno));
    // _exit ends the child without running the parent's exit handlers or flushing its copies of
    // the stdio buffers. 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    // This is the raw wait status, not the exit code: an exit code of 127 shows as 32512. A
    // failure here leaves the exit status of preview as it was.
    std::fprintf(stderr, "note: %s did not finish cleanly (wait status %d)\n", Program.c_str(), Status);
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  Options Opts;
  int Parsed = ParseArguments(Argc, Argv, &Opts);
  if (Parsed >= 0) return Parsed;
  // Done before the block is read, so that preview_l3 does all the reading, checking and printing
  // itself.
  if (Opts.L3 && !L3Image) return RunL3Program(Argv);

  std::vector<uint8_t> Block;
  if (!ReadBlock(Opts.Block, &Block)) return ExitError;

  bench::World World;
  // The bench gets its own copy; the warnings below read the local one.
  World.Block = Block;
  World.Run();

  // Must follow Run, since it reads the records and the buffer state that the run left behind.
  bool Sound = WarnAboutSoundForms(Block, World);
  if (Opts.Check) return World.Records.empty() ? ExitNothingPublished : ExitPublished;
  if (L3Image) WarnAboutLevel3(Block);
  if (Sound) WarnAboutHostVendor();
  // A fault does not stop the output: the records are still shown, and the exit status becomes
  // ExitError at the end.
  for (const std::string &Fault : World.Faults) {
    std::fprintf(stderr, "error: the bench saw the driver fault: %s\n", Fault.c_str());
  }

  std::vector<uint8_t> Dump = bench::DmidecodeDump(World.Records);
  // Comes before the test for no records, so a requested dump file is written even when nothing
  // was published.
  if (!Opts.Dump.empty() && !WriteFile(Opts.Dump, Dump)) return ExitError;
  if (!L3Image && Sound) NoteLevel3(Block);

  std::printf("Block: %s, %zu bytes\n", Opts.Block.c_str(), Block.size());
  if (World.Records.empty()) {
    std::printf("no records published\n");
    return World.Faults.empty() ? ExitNothingPublished : ExitError;
  }
  std::printf("Records published: %zu, in the order the table received them\n", World.Records.size());
  for (size_t I = 0; I < World.Records.size(); I++) {
    const bench::PublishedRecord &R = World.Records[I];
    std::printf("\nRecord %zu: %s (type %u), handle 0x%04X, %zu bytes\n", I + 1, TypeName(R.Type()), R.Type(),
                R.Handle, R.Bytes.size());
    PrintHex(R.Bytes);
  }

  std::string Dmidecode = FindDmidecode();
  if (Dmidecode.empty()) {
    std::fprintf(stderr, "note: dmidecode not found (Debian package dmidecode): hex only\n");
  } else {
    std::printf("\nAs dmidecode decodes them:\n\n");
    // The --dump file is reused when there is one, and a temporary file is made only without it.
    std::string DumpPath = Opts.Dump;
    std::string Temporary;
    if (DumpPath.empty()) {
      const char *TmpDir = std::getenv("TMPDIR");
      Temporary = std::string(TmpDir != nullptr && *TmpDir != 0 ? TmpDir : "/tmp") + "/preview-XXXXXX";
      // mkstemp replaces the X characters in place, hence the writable data(), and creates the
      // file under a name not yet in use.
      int Fd = mkstemp(Temporary.data());
      if (Fd < 0) {
        std::fprintf(stderr, "note: cannot create a temporary dump file: %s: hex only\n", std::strerror(errno));
        // Cleared so that the unlink below does not act on a name that was not created.
        Temporary.clear();
      } else {
        close(Fd);
        // The descriptor is closed because WriteFile opens the file again by name. If writing
        // fails, DumpPath stays empty and dmidecode is not run, but the temporary file is still
        // removed.
        if (WriteFile(Temporary, Dump)) DumpPath = Temporary;
      }
    }
    if (!DumpPath.empty()) RunDmidecode(Dmidecode, DumpPath);
    // RunDmidecode waits for its child, so dmidecode is done with the file by now. A file the user
    // named with --dump is kept.
    if (!Temporary.empty()) unlink(Temporary.c_str());
  }
  return World.Faults.empty() ? ExitPublished : ExitError;
}
