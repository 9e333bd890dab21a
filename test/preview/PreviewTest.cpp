// SPDX-License-Identifier: BSD-2-Clause-Patent
// tools/preview's program, run as a user runs it: on block files made from the
// bench's rich block and its edge variants, and on bad input.

#include <cpuid.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FakeWorld.h"

namespace {

// What one child process left behind. RunCommand fills it, and the tests read Exited first,
// because Status has two meanings: 2 with Exited true is exit status 2, while with Exited false it
// is signal number 2.
struct Outcome {
  bool Exited = false;  // false: killed by a signal
  int Status = -1;      // exit status, or the signal
  std::string Out;
  std::string Err;
};

// Reads in binary, so NULs and line ends come back as they were written. A file that cannot be
// opened yields an empty string, so it looks the same as an empty one.
std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Names a file in a folder made for the running test and this process, so tests run side by side
// do not overwrite each other's files. It needs a running test, as current_test_info() is null
// outside one. The same Name gives the same path within a test, and an empty Name gives the folder
// itself with a trailing slash.
std::string TempPath(const std::string &Name) {
  const testing::TestInfo *Info = testing::UnitTest::GetInstance()->current_test_info();
  std::string Dir = testing::TempDir() + "preview-" + Info->test_suite_name() + "-" + Info->name() + "-" +
                    std::to_string(getpid());
  // Later calls in the same test find the folder there already; mkdir then fails and changes
  // nothing, so its result is not looked at.
  mkdir(Dir.c_str(), 0700);
  return Dir + "/" + Name;
}

// Runs Command in a child and waits for it. Output goes to two files instead of pipes, so the
// child cannot block on a full pipe while the parent waits. Command[0] must be a path, as execv
// does not search PATH. Env is added to the inherited environment and replaces variables of the
// same name. Each call in a test reuses the two files, so their text is copied into the Outcome
// before returning.
Outcome RunCommand(const std::vector<std::string> &Command, const std::vector<std::pair<std::string, std::string>> &Env = {}) {
  std::string OutPath = TempPath("stdout"), ErrPath = TempPath("stderr");
  pid_t Child = fork();
  if (Child == 0) {
    int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(Out, 1);
    dup2(Err, 2);
    for (const auto &[Name, Value] : Env) setenv(Name.c_str(), Value.c_str(), 1);
    // execv wants an array of pointers that ends in a null pointer. The pointers borrow the
    // strings in Command, which stay alive in the child until the new program replaces it.
    std::vector<char *> Argv;
    for (const std::string &Arg : Command) Argv.push_back(const_cast<char *>(Arg.c_str()));
    Argv.push_back(nullptr);
    execv(Argv[0], Argv.data());
    // Reached only when execv fails. _exit leaves without flushing stdio buffers copied from the
    // parent or running its exit handlers, and keeps the child from going on as a second test
    // runner. The caller sees a normal exit with status 126.
    _exit(126);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  Outcome Result;
  Result.Exited = WIFEXITED(Status);
  // Each macro is valid only for its own kind of ending, so the choice follows Exited: a program
  // that returns 2 gives 2, one killed by SIGKILL gives 9.
  Result.Status = Result.Exited ? WEXITSTATUS(Status) : WTERMSIG(Status);
  Result.Out = Slurp(OutPath);
  Result.Err = Slurp(ErrPath);
  return Result;
}

// Runs the built program itself, not the tools/preview script. PREVIEW_PROGRAM must be defined by
// the build as the program's path, since it becomes Command[0].
Outcome Preview(const std::vector<std::string> &Args, const std::vector<std::pair<std::string, std::string>> &Env = {}) {
  std::vector<std::string> Command{PREVIEW_PROGRAM};
  Command.insert(Command.end(), Args.begin(), Args.end());
  return RunCommand(Command, Env);
}

// Writes Bytes as a block file and returns its path, ready to be an argument. A second call with
// the same Name in one test replaces the first file, so blocks that must exist together need
// different names.
std::string WriteBlock(const std::vector<uint8_t> &Bytes, const std::string &Name = "block.bin") {
  std::string Path = TempPath(Name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // child can open the file.
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
  return Path;
}

bool HaveDmidecode() { return access("/usr/sbin/dmidecode", X_OK) == 0 || access("/sbin/dmidecode", X_OK) == 0; }
// Meaningful only after HaveDmidecode() has returned true: the second path is returned without
// being checked.
std::string DmidecodePath() { return access("/usr/sbin/dmidecode", X_OK) == 0 ? "/usr/sbin/dmidecode" : "/sbin/dmidecode"; }

// CPUID gives the vendor text in the order EBX, EDX, ECX, four characters to a register with the
// first in the low byte, hence B, D, C. The explicit length of 12 keeps NULs in the string, which
// HostNeedsLeafZero looks for; a constructor that stopped at a NUL would hide them.
std::string VendorOfLeaf(unsigned Leaf) {
  unsigned A, B, C, D;
  __cpuid(Leaf, A, B, C, D);
  unsigned R[3] = {B, D, C};
  return std::string(reinterpret_cast<const char *>(R), 12);
}

// The host's vendor as the driver must publish it: leaf 0x80000000's when it
// holds one, else leaf 0's.
bool HostNeedsLeafZero() { return VendorOfLeaf(0x80000000).find('\0') != std::string::npos; }
// One NUL among the twelve bytes of leaf 0x80000000 is enough to turn to leaf 0.
std::string HostVendor() { return HostNeedsLeafZero() ? VendorOfLeaf(0) : VendorOfLeaf(0x80000000); }

// The records the output shows, read back from its hex rows.
std::vector<std::vector<uint8_t>> HexRecords(const std::string &Out) {
  std::vector<std::vector<uint8_t>> Records;
  std::istringstream Lines(Out);
  std::string Line;
  bool InRecord = false;
  while (std::getline(Lines, Line)) {
    // The space after "Record" matters: it keeps the summary line "Records published: 3" from
    // being counted as a record.
    if (Line.rfind("Record ", 0) == 0) {
      Records.emplace_back();
      InRecord = true;
      continue;
    }
    // Hex rows are indented by two spaces and follow their heading directly. The first line of
    // another form ends the record, so indented text further down is not parsed as bytes.
    if (!InRecord || Line.rfind("  ", 0) != 0) {
      InRecord = false;
      continue;
    }
    // A row is an offset, the bytes in hex, then a text column that opens with '|', where reading
    // stops so that its characters are not taken for bytes.
    std::istringstream Tokens(Line);
    std::string Offset, Token;
    Tokens >> Offset;
    // The offset must equal the number of bytes gathered so far, which catches a lost or repeated
    // row: after a first row of 16 bytes the next has to start at offset 10 in hex.
    EXPECT_EQ(std::stoul(Offset, nullptr, 16), Records.back().size()) << Line;
    while (Tokens >> Token && Token[0] != '|') Records.back().push_back(std::stoul(Token, nullptr, 16));
  }
  return Records;
}

// What the bench's table holds for Block with this host's vendor.
std::vector<std::vector<uint8_t>> BenchRecords(const std::vector<uint8_t> &Block) {
  bench::World World;
  World.Block = Block;
  // The bench gets the vendor in leaf 0x80000000 whichever leaf the host keeps it in, so the
  // manufacturer string matches the preview's and whole records can be compared on any host.
  World.Cpuid[0x80000000] = bench::VendorRegisters(HostVendor().c_str());
  World.Run();
  std::vector<std::vector<uint8_t>> Records;
  for (const bench::PublishedRecord &R : World.Records) Records.push_back(R.Bytes);
  return Records;
}

// The bench's rich block with Processor Family 2 the same as Processor
// Family, so that only what a case changes draws a warning.
std::vector<uint8_t> Rich() {
  std::vector<uint8_t> Block = bench::World::RichBlock();
  // Processor Family 2 takes two bytes, low byte first. With 0x6B at 0x01 this makes it 0x006B,
  // equal to the one-byte family.
  Block[0x18] = Block[0x01];
  Block[0x19] = 0;
  return Block;
}

// Picks the warnings about the block. Lines that mention CPUID depend on the host's processor and
// are dropped, so expected counts hold on every machine; "note: " and "error: " lines do not match
// the prefix.
std::vector<std::string> WarningLines(const std::string &Err) {
  std::vector<std::string> Warnings;
  std::istringstream Lines(Err);
  std::string Line;
  while (std::getline(Lines, Line)) {
    if (Line.rfind("warning: ", 0) == 0 && Line.find("CPUID") == std::string::npos) Warnings.push_back(Line);
  }
  return Warnings;
}

// The hex checks come first and need nothing installed; the decoded lines are checked only where
// dmidecode is present. The sizes include the strings: a cache record is 19 bytes of fields, 9 for
// "L1 CACHE" with its NUL and 1 closing NUL, 29 in all.
TEST(Preview, ShowsTheRichBlocksRecordsInHexAndDecoded) {
  std::vector<uint8_t> Block = Rich();
  Outcome R = Preview({WriteBlock(Block)});
  ASSERT_TRUE(R.Exited);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Out.find("Record 1: Cache Information (type 7), handle 0x0100, 29 bytes"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Record 2: Cache Information (type 7), handle 0x0101, 29 bytes"), std::string::npos);
  EXPECT_NE(R.Out.find("Record 3: Processor Information (type 4), handle 0x0102, 104 bytes"), std::string::npos);
  // Ties the preview to the driver: every byte shown must equal what the bench publishes for the
  // same block, strings included.
  EXPECT_EQ(HexRecords(R.Out), BenchRecords(Block));
  EXPECT_TRUE(WarningLines(R.Err).empty()) << R.Err;
  // Only a host whose leaf 0x80000000 names no vendor is told so.
  EXPECT_EQ(R.Err.find("warning: this host's CPUID leaf 0x80000000 holds no vendor") != std::string::npos,
            HostNeedsLeafZero())
      << R.Err;

  if (!HaveDmidecode()) GTEST_SKIP() << "dmidecode is not installed";
  for (const char *Line :
       {"\tSocket Designation: L1 CACHE", "\tConfiguration: Enabled, Not Socketed, Level 1",
        "\tSocket Designation: L2 CACHE", "\tMaximum Size: 4 MB", "\tAssociativity: 16-way Set-associative",
        "\nProcessor Information", "\tSocket Designation: P0",
        "\tVersion: Example Eight-Core Processor @ 3.60GHz", "\tExternal Clock: 100 MHz",
        "\tMax Speed: 3600 MHz", "\tCurrent Speed: 3600 MHz", "\tL1 Cache Handle: 0x0100",
        "\tL2 Cache Handle: 0x0101", "\tL3 Cache Handle: Not Provided", "\tCore Count: 8",
        "\tCore Enabled: 7", "\tThread Count: 16"}) {
    // The added line end makes the match exact to the right, so "Core Count: 8" is not satisfied
    // by "Core Count: 80".
    EXPECT_NE(R.Out.find(std::string(Line) + "\n"), std::string::npos) << "missing " << Line;
  }
  EXPECT_NE(R.Out.find("\tManufacturer: " + HostVendor() + "\n"), std::string::npos) << R.Out;
}

// --l3: what the L3 image publishes, its level-3 record after L2 and linked,
// and a warning where it leaves that record out.
TEST(Preview, L3ShowsTheLevel3RecordWhereTheL3ImagePublishesIt) {
  std::vector<uint8_t> Block = Rich();
  Outcome R = Preview({"--l3", WriteBlock(Block)});
  ASSERT_TRUE(R.Exited);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Out.find("Record 3: Cache Information (type 7), handle 0x0102, 29 bytes"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Record 4: Processor Information (type 4), handle 0x0103, 104 bytes"), std::string::npos);
  std::vector<std::vector<uint8_t>> Records = HexRecords(R.Out);
  ASSERT_EQ(Records.size(), 4u);
  // The first 5 bytes of a cache record are its 4-byte header and the number of its designation
  // string. The 14 bytes after them, 5 to 18, must be the block's bytes 0x89 to 0x96 unchanged.
  EXPECT_EQ(std::vector<uint8_t>(Records[2].begin() + 5, Records[2].begin() + 19),
            std::vector<uint8_t>(Block.begin() + 0x89, Block.begin() + 0x97))
      << "the level-3 record's fields are the entry at 0x89";
  // The link is stored low byte first: 0x02 at 0x1E and 0x01 at 0x1F give 0x0102. The level-3
  // record takes that handle, which moves the processor record to 0x0103.
  EXPECT_EQ(Records[3][0x1E] | Records[3][0x1F] << 8, 0x0102) << "the L3 link names it";
  EXPECT_TRUE(WarningLines(R.Err).empty()) << R.Err;
  if (HaveDmidecode()) {
    for (const char *Line : {"\tSocket Designation: L3 CACHE", "\tConfiguration: Enabled, Not Socketed, Level 3",
                             "\tL3 Cache Handle: 0x0102"}) {
      EXPECT_NE(R.Out.find(std::string(Line) + "\n"), std::string::npos) << "missing " << Line;
    }
  }

  // Two ways to lose the level-3 record. At 150 bytes the block ends at 0x95, one short of the
  // entry's last byte at 0x96. In the other case the entry is whole, but its two size fields, 0x8B
  // to 0x8E, are zero. Both still exit with 0, as the other three records are published.
  struct {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Change;
    const char *Warning;
  } const LeftOut[] = {
      {"150 bytes", [](std::vector<uint8_t> &B) { B.resize(150); },
       "warning: the block is 150 bytes, shorter than the 151 bytes that hold the level-3 entry"},
      {"no size", [](std::vector<uint8_t> &B) { std::fill(B.begin() + 0x8B, B.begin() + 0x8F, 0); },
       "warning: the level-3 entry's maximum and installed sizes are 0"},
  };
  for (const auto &Case : LeftOut) {
    SCOPED_TRACE(Case.Name);
    // Each case changes its own copy, so the cut to 150 bytes does not carry over into the next
    // one.
    std::vector<uint8_t> Changed = Block;
    Case.Change(Changed);
    Outcome Out = Preview({"--l3", WriteBlock(Changed)});
    EXPECT_EQ(Out.Status, 0) << Out.Err;
    EXPECT_EQ(HexRecords(Out.Out).size(), 3u);
    ASSERT_EQ(WarningLines(Out.Err).size(), 1u) << Out.Err;
    // rfind with position 0 tests for a prefix, so Warning may give just the start of the line.
    EXPECT_EQ(WarningLines(Out.Err)[0].rfind(Case.Warning, 0), 0u) << Out.Err;
  }

  // Without --l3 the default image's three records, the level-3 entry unread.
  EXPECT_EQ(HexRecords(Preview({WriteBlock(Block)}).Out).size(), 3u);
}

// One row for CheckCase. Change edits a fresh Rich() block, and Warning is the beginning of the
// one warning expected. ExitStatus is 0 where records are published and 1 where the block is too
// short for any. A string in InOutput that starts with a tab counts as a dmidecode line and is
// passed over where that tool is absent, so hex headers must not start with one.
struct EdgeCase {
  const char *Name;
  std::function<void(std::vector<uint8_t> &)> Change;
  int ExitStatus;
  const char *Warning;                 // nullptr: none
  std::vector<std::string> InOutput;   // hex headers and dmidecode lines
  std::vector<std::string> NotInOutput;
};

// Runs the preview on the rich block as Case changes it: the exit status,
// the one warning (or none), the records as the bench builds them, what the
// output shows; and --check, as tools/run asks for a block it captures or
// replays: the same warnings and exit status, nothing else.
void CheckCase(const EdgeCase &Case) {
  SCOPED_TRACE(Case.Name);
  std::vector<uint8_t> Block = Rich();
  Case.Change(Block);
  Outcome R = Preview({WriteBlock(Block)});
  ASSERT_TRUE(R.Exited);
  EXPECT_EQ(R.Status, Case.ExitStatus) << R.Err;
  std::vector<std::string> Warnings = WarningLines(R.Err);
  if (Case.Warning == nullptr) {
    EXPECT_TRUE(Warnings.empty()) << R.Err;
  } else {
    ASSERT_EQ(Warnings.size(), 1u) << R.Err;
    EXPECT_EQ(Warnings[0].rfind(Case.Warning, 0), 0u) << Warnings[0];
  }
  // Holds for a block that is too short as well: the bench publishes nothing, the output has no
  // record headings, and two empty lists compare equal.
  EXPECT_EQ(HexRecords(R.Out), BenchRecords(Block));
  for (const std::string &Text : Case.InOutput) {
    if (Text[0] == '\t' && !HaveDmidecode()) continue;
    EXPECT_NE(R.Out.find(Text), std::string::npos) << "missing " << Text << "\n" << R.Out;
  }
  for (const std::string &Text : Case.NotInOutput) {
    EXPECT_EQ(R.Out.find(Text), std::string::npos) << "unexpected " << Text << "\n" << R.Out;
  }
  Outcome Checked = Preview({"--check", WriteBlock(Block)});
  ASSERT_TRUE(Checked.Exited);
  EXPECT_EQ(Checked.Status, Case.ExitStatus) << Checked.Err;
  EXPECT_EQ(Checked.Out, "");
  // Compares the full text of the warnings, not only their number, so --check cannot word them
  // differently from a normal run.
  EXPECT_EQ(WarningLines(Checked.Err), Warnings);
  // Under --check even the host's own CPUID warning must be absent, so what it prints depends on
  // the block alone.
  EXPECT_EQ(Checked.Err.find("CPUID"), std::string::npos) << Checked.Err;
}

TEST(Preview, WarnsWhereTheDriverTookASoundForm) {
  // The longest text that leaves room for a NUL in the version area: 0x1A to 0x66 is 77 bytes.
  // With "Z" added it fills all 77, and the last character has to disappear from the record.
  const std::string Text76(76, 'V');
  // The record sizes follow from the version text. Without one the processor record has 48 bytes
  // of fields, 3 for "P0" and 13 for the vendor, each with its NUL, and 1 closing NUL: 65. The 76
  // characters and their NUL add 77, giving 142. The all-zero block has an empty version too, yet
  // must draw only the all-zero warning, since CheckCase accepts one. In the non-ASCII text, "Bad"
  // fills 0x1A to 0x1C, which puts the first odd byte at 0x1D.
  const EdgeCase Cases[] = {
      {"empty version text", [](auto &B) { bench::World::SetVersion(B, ""); }, 0,
       "warning: the version text at 0x1A is empty: the driver writes no version string, so Processor Version "
       "is 0 and the processor record is 65 bytes",
       {"Processor Information (type 4), handle 0x0102, 65 bytes", "\tVersion: Not Specified\n"},
       {}},
      {"76-character version text", [&](auto &B) { bench::World::SetVersion(B, Text76); }, 0, nullptr,
       {"Processor Information (type 4), handle 0x0102, 142 bytes", "\tVersion: " + Text76 + "\n"},
       {}},
      {"version area without a NUL", [&](auto &B) { bench::World::SetVersion(B, Text76 + "Z"); }, 0,
       "warning: the version area 0x1A to 0x66 holds no NUL: the driver takes its first 76 bytes as the version "
       "text",
       {"Processor Information (type 4), handle 0x0102, 142 bytes", "\tVersion: " + Text76 + "\n"},
       {Text76 + "Z"}},
      {"block of exactly 137 bytes", [](auto &B) { B.resize(137); }, 0, nullptr,
       {"Records published: 3", "Processor Information (type 4), handle 0x0102, 104 bytes"},
       {}},
      {"largest block file, 64 KiB", [](auto &B) { B.resize(64 * 1024, 0xEE); }, 0, nullptr,
       {"Records published: 3"},
       {}},
      {"block of 136 bytes", [](auto &B) { B.resize(136); }, 1,
       "warning: the block is 136 bytes, shorter than the 137 bytes (0x00 to 0x88) the driver reads: it "
       "publishes nothing and releases its buffer",
       {"no records published"},
       {"Record 1", "dmidecode"}},
      {"all-zero block", [](auto &B) { B.assign(160, 0); }, 0,
       "warning: all 160 bytes of the block are zero: the service may not have filled it",
       {"Records published: 3", "Processor Information (type 4), handle 0x0102, 65 bytes"},
       {}},
      // dmidecode shows each byte outside 0x20 to 0x7E as '.', control or not.
      {"version text with bytes outside ASCII", [](auto &B) { bench::World::SetVersion(B, "Bad\x01Text\x7F\xFF\xE9"); },
       0,
       "warning: the version text holds 4 bytes outside printable ASCII, the first at 0x1D: the driver copies "
       "them as they are, and dmidecode shows each byte outside 0x20 to 0x7E as '.'",
       {"\tVersion: Bad.Text...\n"},
       {}},
  };
  for (const EdgeCase &Case : Cases) CheckCase(Case);
}

// Fields that contradict each other: a warning each, and the records all the
// same, as the driver copies the fields.
TEST(Preview, WarnsWhereFieldsContradictEachOther) {
  // Bits 2:0 of a Cache Configuration hold the level minus 1, so 0x80 in the low byte says level 1
  // and 0x81 level 2. Next to the contradictions stand rows that must stay silent: a count of 0
  // means unknown and is not compared, 0xFF at 0x14 sends the reader to Core Enabled 2, and family
  // 0xFE says that Family 2 holds the real value, so a difference there is expected.
  const EdgeCase Cases[] = {
      {"L2 entry saying level 1", [](auto &B) { B[0x7B] = 0x80; }, 0,
       "warning: the level-2 entry at 0x7B says level 1 in its Cache Configuration (0x0180, bits 2:0 = 0): "
       "dmidecode shows \"Level 1\" for the \"L2 CACHE\" record",
       {"\tConfiguration: Enabled, Not Socketed, Level 1\n"}, {}},
      {"L3 entry saying level 2", [](auto &B) { B[0x89] = 0x81; }, 0,
       "warning: the level-3 entry at 0x89 says level 2", {}, {}},
      {"L3 entry of no size saying level 2", [](auto &B) {
         // The same wrong level as in the row above, but with both sizes zero: an entry that
         // describes no cache draws no warning about its level.
         B[0x89] = 0x81;
         std::fill(B.begin() + 0x8B, B.begin() + 0x8F, 0);
       }, 0, nullptr, {}, {}},
      {"zeroed L2 entry", [](auto &B) { std::fill(B.begin() + 0x7B, B.begin() + 0x89, 0); }, 0, nullptr, {}, {}},
      {"more cores enabled than cores", [](auto &B) { B[0x14] = 9; }, 0,
       "warning: 9 cores enabled (0x14) but a core count of 8 (0x13)", {"\tCore Enabled: 9\n"}, {}},
      {"cores enabled from Core Enabled 2", [](auto &B) { B[0x14] = 0xFF; }, 0,
       "warning: 263 cores enabled (0x14) but a core count of 8 (0x13)", {}, {}},
      {"unknown core count", [](auto &B) { B[0x13] = 0; }, 0, nullptr, {}, {}},
      {"fewer threads than cores", [](auto &B) { B[0x15] = 4; }, 0,
       "warning: a thread count of 4 (0x15) below the core count of 8 (0x13)", {"\tThread Count: 4\n"}, {}},
      {"unknown thread count", [](auto &B) { B[0x15] = 0; }, 0, nullptr, {}, {}},
      {"family and family 2 differing", [](auto &B) { B[0x18] = 0x07; B[0x19] = 0x01; }, 0,
       "warning: Processor Family 0x6B (0x01) and Processor Family 2 0x0107 (0x18) differ", {}, {}},
      {"family 0xFE: family 2 holds it", [](auto &B) { B[0x01] = 0xFE; }, 0, nullptr, {}, {}},
  };
  for (const EdgeCase &Case : Cases) CheckCase(Case);
}

// The default image leaves a level-3 entry out; the preview says the L3 image
// would publish it, where it would.
TEST(Preview, NotesTheL3ImagesFourthRecord) {
  // Matched in full, with its line end, so a change to the program's wording has to be made here
  // too.
  const std::string Note = "note: the block holds a level-3 entry (0x89 to 0x96): the default image shown here "
                           "leaves it out; the L3 image (--l3) would publish a fourth record, \"L3 CACHE\"\n";
  std::vector<uint8_t> Short = Rich(), NoSize = Rich();
  Short.resize(150);
  std::fill(NoSize.begin() + 0x8B, NoSize.begin() + 0x8F, 0);
  // All files are written while this table is being built, before the first run. The rows with
  // Rich() can share block.bin because they write the same bytes; the two changed blocks need
  // names of their own or they would replace it.
  const struct {
    const char *Name;
    std::vector<std::string> Args;
    bool Noted;
  } Cases[] = {
      {"whole level-3 entry", {WriteBlock(Rich())}, true},
      {"--l3, which shows the record", {"--l3", WriteBlock(Rich())}, false},
      {"--check", {"--check", WriteBlock(Rich())}, false},
      {"150 bytes", {WriteBlock(Short, "short.bin")}, false},
      {"level-3 entry of no size", {WriteBlock(NoSize, "nosize.bin")}, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Outcome R = Preview(Case.Args);
    EXPECT_EQ(R.Status, 0) << R.Err;
    // Comparing the two truth values checks both directions: the note appears where Noted is true
    // and is absent where it is false.
    EXPECT_EQ(R.Err.find(Note) != std::string::npos, Case.Noted) << R.Err;
  }
}

// Covers both spellings of the option and both positions, before and after the block file. The
// dump is then given to dmidecode separately, to show that the file is usable outside the preview.
TEST(Preview, DumpFileIsReadByDmidecode) {
  std::string Block = WriteBlock(Rich());
  for (const bool Joined : {false, true}) {
    SCOPED_TRACE(Joined ? "--dump=FILE" : "--dump FILE");
    std::string Dump = TempPath(Joined ? "joined.dump" : "separate.dump");
    Outcome R = Joined ? Preview({"--dump=" + Dump, Block}) : Preview({Block, "--dump", Dump});
    ASSERT_TRUE(R.Exited);
    EXPECT_EQ(R.Status, 0) << R.Err;
    std::string Bytes = Slurp(Dump);
    // A dmidecode dump keeps the entry point in its first 0x20 bytes, with the table after it;
    // "_SM3_" is the anchor of the 64-bit SMBIOS 3 entry point.
    ASSERT_GE(Bytes.size(), 0x20u);
    EXPECT_EQ(Bytes.substr(0, 5), "_SM3_");

    if (!HaveDmidecode()) GTEST_SKIP() << "dmidecode is not installed";
    Outcome Decoded = RunCommand({DmidecodePath(), "--from-dump", Dump});
    ASSERT_TRUE(Decoded.Exited);
    EXPECT_EQ(Decoded.Status, 0) << Decoded.Err;
    EXPECT_EQ(Decoded.Err, "");
    // dmidecode counts the fields alone, 48 bytes; the preview's heading says 104 for the same
    // record because it adds 56 bytes of strings and their NULs.
    EXPECT_NE(Decoded.Out.find("Handle 0x0102, DMI type 4, 48 bytes\nProcessor Information\n"), std::string::npos)
        << Decoded.Out;
    EXPECT_NE(Decoded.Out.find("\tSocket Designation: L1 CACHE\n"), std::string::npos);
    EXPECT_NE(Decoded.Out.find("\tSocket Designation: L2 CACHE\n"), std::string::npos);
    // The preview decodes the same file it writes.
    EXPECT_NE(R.Out.find(Decoded.Out.substr(Decoded.Out.find("Handle 0x0100"))), std::string::npos);
  }
}

// The DMIDECODE variable names a program that does not exist, so this runs the same way whether or
// not dmidecode is installed. Its absence is reported but is no failure: the status stays 0.
TEST(Preview, WithoutDmidecodeSaysSoAndShowsHexOnly) {
  Outcome R = Preview({WriteBlock(Rich())}, {{"DMIDECODE", "/nonexistent/dmidecode"}});
  ASSERT_TRUE(R.Exited);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Err.find("dmidecode not found"), std::string::npos) << R.Err;
  EXPECT_EQ(HexRecords(R.Out).size(), 3u);
  // "DMI type" occurs in dmidecode's handle lines, while the preview's own headings say "(type
  // 7)", so finding it would mean decoded text was shown.
  EXPECT_EQ(R.Out.find("DMI type"), std::string::npos) << R.Out;
}

TEST(Preview, BadInputGetsAClearErrorAndExitStatus2) {
  std::string Block = WriteBlock(Rich());
  // One byte over the limit; the largest size accepted, exactly 64 KiB, is a row in
  // WarnsWhereTheDriverTookASoundForm.
  std::string TooLarge = WriteBlock(std::vector<uint8_t>(64 * 1024 + 1, 0), "large.bin");
  std::string Empty = WriteBlock({}, "empty.bin");
  std::string Dir = TempPath("");
  std::string Linked = Dir + "linked.bin";
  // symlink fails if the name exists, which happens when the test is repeated in the same process,
  // so an old link is removed first.
  unlink(Linked.c_str());
  ASSERT_EQ(symlink(Block.c_str(), Linked.c_str()), 0);
  struct BadCase {
    const char *Name;
    std::vector<std::string> Args;
    std::vector<std::string> InError;
  };
  // Each row must end in status 2 with an error as the first thing on stderr and no record shown.
  // /dev/zero never ends, so the program has to stop reading by count and not wait for the end of
  // the file. /proc/self/mem can be opened, but a read from its start fails, which reaches the
  // read error and not the open error. The link row has a different path for the same file, so
  // comparing names would not be enough to refuse it.
  const BadCase Cases[] = {
      {"no arguments", {}, {"error: no BLOCK file given", "usage: tools/preview"}},
      {"two block files", {Block, Block}, {"error: one BLOCK file only", "usage: tools/preview"}},
      {"unknown option", {"--frobnicate", Block}, {"error: unknown option --frobnicate", "usage: tools/preview"}},
      {"--dump without a file", {Block, "--dump"}, {"error: --dump needs a file name"}},
      {"--dump= without a file", {"--dump=", Block}, {"error: --dump needs a file name"}},
      {"missing file", {Dir + "absent.bin"}, {"error: cannot open block file '" + Dir + "absent.bin': No such file"}},
      {"directory", {Dir}, {"error: '" + Dir + "' is a directory, not a block file"}},
      {"unreadable special file", {"/proc/self/mem"}, {"error: cannot read block file '/proc/self/mem'"}},
      // As tools/run --block refuses it: a usage error, not a block too short.
      {"empty file", {Empty}, {"error: the block file '" + Empty + "' is empty"}},
      {"file over 64 KiB", {TooLarge}, {"error: '" + TooLarge + "' is 65537 bytes; a block file may hold at most 65536"}},
      {"endless special file", {"/dev/zero"}, {"error: '/dev/zero' holds more than 65536 bytes"}},
      {"dump into a directory", {"--dump", Dir, Block}, {"error: cannot write dump file '" + Dir + "'"}},
      {"dump into a missing folder", {"--dump", Dir + "no/such.dump", Block},
       {"error: cannot write dump file '" + Dir + "no/such.dump': No such file"}},
      {"dump onto the block", {"--dump", Block, Block}, {"error: --dump " + Block + " is the BLOCK file " + Block}},
      {"dump onto a link to the block", {"--dump", Linked, Block},
       {"error: --dump " + Linked + " is the BLOCK file " + Block}},
  };
  for (const BadCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Outcome R = Preview(Case.Args);
    ASSERT_TRUE(R.Exited) << "killed by signal " << R.Status;
    EXPECT_EQ(R.Status, 2);
    EXPECT_EQ(R.Err.rfind("error: ", 0), 0u) << R.Err;
    for (const std::string &Text : Case.InError) EXPECT_NE(R.Err.find(Text), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out.find("Record "), std::string::npos) << R.Out;
  }
  // Checked after all the rows, among them the two that aim --dump at the block: a refusal must
  // come before the file is opened for writing, or its contents would be gone.
  std::vector<uint8_t> Written = Rich();
  EXPECT_EQ(Slurp(Block), std::string(Written.begin(), Written.end())) << "the block file was written";
}

TEST(Preview, HelpGoesToStdoutWithStatus0) {
  Outcome R = Preview({"--help"});
  ASSERT_TRUE(R.Exited);
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out.rfind("usage: tools/preview [--l3] [--dump FILE | --check] BLOCK\n", 0), 0u);
  EXPECT_NE(R.Out.find("Exit status:"), std::string::npos);
  EXPECT_EQ(R.Err, "");

  // The command says the same without building or installing anything, even
  // for a build folder that is not there.
  std::string Missing = ::testing::TempDir() + "preview-help-build";
  // The script is handed to bash as an argument, so it need not be executable. SOURCE_DIR has to
  // be a string literal, as it is joined to the path at compile time.
  Outcome Command = RunCommand({"/bin/bash", SOURCE_DIR "/tools/preview", "--help"}, {{"PREVIEW_BUILD_DIR", Missing}});
  ASSERT_TRUE(Command.Exited);
  EXPECT_EQ(Command.Status, 0) << Command.Err;
  EXPECT_EQ(Command.Out, R.Out);
  EXPECT_EQ(Command.Err, "");
  EXPECT_NE(access(Missing.c_str(), F_OK), 0) << "tools/preview --help made " << Missing;
}

// The command users type: it finds the program already built and passes the
// arguments and exit status through.
TEST(Preview, CommandRunsTheBuiltProgram) {
  std::string Block = WriteBlock(Rich());
  // Both runs hide dmidecode in the same way, so their outputs can be compared whole on any
  // machine.
  Outcome Direct = Preview({Block}, {{"DMIDECODE", "/nonexistent/dmidecode"}});
  Outcome Command = RunCommand({"/bin/bash", SOURCE_DIR "/tools/preview", Block},
                        {{"PREVIEW_BUILD_DIR", BINARY_DIR}, {"DMIDECODE", "/nonexistent/dmidecode"}});
  ASSERT_TRUE(Command.Exited);
  EXPECT_EQ(Command.Status, 0) << Command.Err;
  EXPECT_EQ(Command.Out, Direct.Out);

  // 100 bytes is below the 137 the driver reads, so the program exits with 1. Seeing 1 here, and
  // not 0 or 2, shows that the script hands the status on.
  std::vector<uint8_t> Short = Rich();
  Short.resize(100);
  Command = RunCommand({"/bin/bash", SOURCE_DIR "/tools/preview", WriteBlock(Short, "short.bin")},
                {{"PREVIEW_BUILD_DIR", BINARY_DIR}});
  ASSERT_TRUE(Command.Exited);
  EXPECT_EQ(Command.Status, 1) << Command.Err;
}

}  // namespace
