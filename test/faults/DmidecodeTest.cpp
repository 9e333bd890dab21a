// SPDX-License-Identifier: BSD-2-Clause-Patent
// dmidecode, an independent decoder, reads the table the driver leaves on the
// bench: the fields it reports, the links it follows, and no complaint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "SmbiosCheck.h"

namespace {

using bench::World;

// Gives the first path that can be executed, so DMIDECODE wins over the system directories. An
// empty result makes the test skip.
std::string FindDmidecode() {
  for (const char *Path : {DMIDECODE, "/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"}) {
    if (access(Path, X_OK) == 0) return Path;
  }
  return "";
}

// One structure as dmidecode prints it. Nested items lose all their leading tabs, so a deeper
// entry such as "64-bit capable" sits in Lines beside the ordinary "Key: value" lines.
struct Section {
  unsigned Handle;
  int Type;
  std::vector<std::string> Lines;  // trimmed
};

struct Decoded {
  std::string Text;
  std::vector<Section> Sections;
  int ExitCode;
};

// Writes the world's records to a dump file, runs the tool on it and splits the output at the
// handle headers. The file is named after the fixture, so one fixture's dump does not overwrite
// another's.
Decoded Decode(const std::string &Dmidecode, const std::string &Name, const World &W) {
  std::string File = std::string(DUMP_DIR) + "/" + Name + ".dump";
  std::vector<uint8_t> Dump = bench::DmidecodeDump(W.Records);
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before the tool opens it.
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char *>(Dump.data()), Dump.size());

  Decoded D;
  // Standard error joins the output, so the search for complaints covers it too.
  std::string Command = Dmidecode + " --from-dump " + File + " 2>&1";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return D;
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) D.Text.append(Buffer, Got);
  // pclose gives a wait status rather than the bare exit code; zero still means the tool exited
  // normally with code 0.
  D.ExitCode = pclose(Pipe);

  std::istringstream In(D.Text);
  std::string Line;
  while (std::getline(In, Line)) {
    // A section's header: "Handle 0x0400, DMI type 4, 48 bytes", the whole line.
    unsigned Handle;
    // sscanf does not count %n in its result, so End stays -1 when the text after the third number
    // does not match. For the header quoted above End becomes 35, the line's length; trailing text
    // would make the two differ.
    int Type, Bytes, End = -1;
    if (sscanf(Line.c_str(), "Handle 0x%4X, DMI type %d, %d bytes%n", &Handle, &Type, &Bytes, &End) == 3 &&
        End == static_cast<int>(Line.size())) {
      D.Sections.push_back(Section{Handle, Type, {}});
      continue;
    }
    // Only lines indented by tabs belong to a section. Blank lines, text at the left margin and
    // anything before the first header are dropped.
    size_t Start = Line.find_first_not_of('\t');
    if (!D.Sections.empty() && Start != std::string::npos && Start > 0) {
      D.Sections.back().Lines.push_back(Line.substr(Start));
    }
  }
  return D;
}

bool Has(const Section &S, const std::string &Line) {
  return std::find(S.Lines.begin(), S.Lines.end(), Line) != S.Lines.end();
}

// Returns what follows "Key: " on the first line that starts with it. The marker for a missing key
// makes a failed comparison show that the line was not there.
std::string Value(const Section &S, const std::string &Key) {
  for (const std::string &Line : S.Lines) {
    if (Line.rfind(Key + ": ", 0) == 0) return Line.substr(Key.size() + 2);
  }
  return "<absent>";
}

// Which record an expected line belongs to.
enum Record { L1, L2, Processor };

struct Fixture {
  const char *Name;
  std::function<void(World &)> Change;
  std::vector<std::pair<Record, std::string>> Lines;  // exactly as dmidecode prints them
};

// Sizes show how the tool picks units: 0x1000 is 4096 kB and prints as 4 MB, while 0x1001 is no
// whole number of megabytes and prints as 4097 kB.
const std::vector<std::pair<Record, std::string>> RichCaches = {
    {L1, "Configuration: Enabled, Not Socketed, Level 1"},
    {L1, "Operational Mode: Write Back"},
    {L1, "Maximum Size: 512 kB"},
    {L1, "Installed Size: 513 kB"},
    {L1, "Installed SRAM Type: Other Synchronous"},
    {L1, "Speed: 1 ns"},
    {L1, "Error Correction Type: Parity"},
    {L1, "System Type: Data"},
    {L1, "Associativity: 8-way Set-associative"},
    {L2, "Configuration: Enabled, Not Socketed, Level 2"},
    {L2, "Maximum Size: 4 MB"},
    {L2, "Installed Size: 4097 kB"},
    {L2, "Installed SRAM Type: Other Asynchronous"},
    {L2, "Speed: 2 ns"},
    {L2, "Error Correction Type: Single-bit ECC"},
    {L2, "System Type: Unified"},
    {L2, "Associativity: 16-way Set-associative"},
};

// Manufacturer and version are left to the fixtures, some of which change them. Voltage byte 0x8C
// has its top bit set, so the low seven bits, 12, are tenths of a volt: 1.2 V.
const std::vector<std::pair<Record, std::string>> RichProcessor = {
    {Processor, "Type: Central Processor"},
    {Processor, "ID: 12 0F A2 00 FF FB 8B 17"},
    {Processor, "Voltage: 1.2 V"},
    {Processor, "External Clock: 100 MHz"},
    {Processor, "Max Speed: 3600 MHz"},
    {Processor, "Current Speed: 3600 MHz"},
    {Processor, "Status: Populated, Enabled"},
    {Processor, "Core Count: 8"},
    {Processor, "Core Enabled: 7"},
    {Processor, "Thread Count: 16"},
    {Processor, "64-bit capable"},
};

std::vector<std::pair<Record, std::string>> Join(std::initializer_list<std::vector<std::pair<Record, std::string>>> Parts) {
  std::vector<std::pair<Record, std::string>> All;
  for (const auto &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

// Names must be unique and made of letters, digits or underscores, since they become test names as
// well as dump file names. The zeroed entry cannot use RichCaches, whose level 2 lines would no
// longer hold; its configuration prints Level 1 because the field stores the level minus one.
const Fixture Fixtures[] = {
    {"Main", [](World &) {},
     Join({RichCaches, RichProcessor,
           {{Processor, "Manufacturer: AuthenticAMD"},
            {Processor, "Version: Example Eight-Core Processor @ 3.60GHz"}}})},
    {"EmptyVersion", [](World &W) { World::SetVersion(W.Block, ""); },
     Join({RichCaches, RichProcessor, {{Processor, "Version: Not Specified"}}})},
    {"VersionWithoutNul", [](World &W) { World::SetVersion(W.Block, std::string(77, 'V')); },
     Join({RichCaches, RichProcessor, {{Processor, "Version: " + std::string(76, 'V')}}})},
    // Zero is outside the standard's values for these three fields, so
    // dmidecode says so; the driver copies entries unchanged.
    {"ZeroedLevel2Entry", [](World &W) { std::fill(W.Block.begin() + 0x7B, W.Block.begin() + 0x89, 0); },
     Join({RichProcessor,
           {{L1, "Configuration: Enabled, Not Socketed, Level 1"},
            {L1, "Associativity: 8-way Set-associative"},
            {L2, "Configuration: Disabled, Not Socketed, Level 1"},
            {L2, "Maximum Size: 0 kB"},
            {L2, "Installed Size: 0 kB"},
            {L2, "Installed SRAM Type: None"},
            {L2, "Speed: Unknown"},
            {L2, "Error Correction Type: <OUT OF SPEC>"},
            {L2, "System Type: <OUT OF SPEC>"},
            {L2, "Associativity: <OUT OF SPEC>"}}})},
    {"IntelStyleVendor",
     [](World &W) {
       // The extended leaf reports a highest leaf but no vendor bytes, so the name has to come
       // from leaf 0.
       W.Cpuid[0x80000000] = bench::CpuidRegisters{0x80000008, 0, 0, 0};
       W.Cpuid[0] = bench::VendorRegisters("GenuineIntel", 0x16);
     },
     Join({RichCaches, RichProcessor, {{Processor, "Manufacturer: GenuineIntel"}}})},
};

void PrintTo(const Fixture &F, std::ostream *Out) { *Out << F.Name; }

class Dmidecode : public testing::TestWithParam<Fixture> {};

TEST_P(Dmidecode, ReadsTheTableAsPublished) {
  std::string Tool = FindDmidecode();
  if (Tool.empty()) GTEST_SKIP() << "dmidecode is not installed";
  const Fixture &F = GetParam();
  World W;
  F.Change(W);
  ASSERT_EQ(W.Run(), EFI_SUCCESS);
  // The bench's own checks must pass first, so a later failure concerns what the tool read.
  ASSERT_EQ(W.Faults, std::vector<std::string>{});

  Decoded D = Decode(Tool, F.Name, W);
  SCOPED_TRACE(D.Text);
  EXPECT_EQ(D.ExitCode, 0);
  // "<OUT OF SPEC>" is not in this list because one fixture expects it; the loop at the end
  // handles it.
  for (const char *Complaint : {"<BAD INDEX>", "Invalid entry length", "Wrong DMI structures", "<TRUNCATED>",
                                "Truncated", "checksum", "Invalid", "Can't read"}) {
    EXPECT_EQ(D.Text.find(Complaint), std::string::npos) << Complaint;
  }

  // Three published records and the end-of-table structure, type 127. The indexing below relies on
  // this count, hence the assertion.
  ASSERT_EQ(D.Sections.size(), 4u);
  const Section &First = D.Sections[0], &Second = D.Sections[1], &Cpu = D.Sections[2];
  EXPECT_EQ(First.Type, 7);
  EXPECT_EQ(Second.Type, 7);
  EXPECT_EQ(Cpu.Type, 4);
  EXPECT_EQ(D.Sections[3].Type, 127);
  EXPECT_EQ(Value(First, "Socket Designation"), "L1 CACHE");
  EXPECT_EQ(Value(Second, "Socket Designation"), "L2 CACHE");
  EXPECT_EQ(Value(Cpu, "Socket Designation"), "P0");

  // The links dmidecode prints lead to the cache records it decoded.
  char L1Link[8], L2Link[8];
  // Handles were scanned with at most four hex digits, so the text takes six characters and a NUL,
  // within the eight bytes.
  std::snprintf(L1Link, sizeof L1Link, "0x%04X", First.Handle);
  std::snprintf(L2Link, sizeof L2Link, "0x%04X", Second.Handle);
  EXPECT_EQ(Value(Cpu, "L1 Cache Handle"), L1Link);
  EXPECT_EQ(Value(Cpu, "L2 Cache Handle"), L2Link);
  EXPECT_EQ(Value(Cpu, "L3 Cache Handle"), "Not Provided");
  for (const char *Unset : {"Serial Number", "Asset Tag", "Part Number"}) {
    EXPECT_EQ(Value(Cpu, Unset), "Not Specified") << Unset;
  }

  // Indexed by Record, so the order must stay that of the enum: L1, L2, Processor.
  const Section *Of[] = {&First, &Second, &Cpu};
  for (const auto &[Where, Line] : F.Lines) EXPECT_TRUE(Has(*Of[Where], Line)) << Line;
  // Any value dmidecode finds outside the standard is one this fixture puts there.
  for (const Section *S : Of) {
    for (const std::string &Line : S->Lines) {
      if (Line.find("<OUT OF SPEC>") == std::string::npos) continue;
      // Comparing section pointers ties each allowance to its own record: "Associativity: <OUT OF
      // SPEC>" expected for L2 does not excuse the same line under L1.
      bool Expected = std::any_of(F.Lines.begin(), F.Lines.end(), [&](const auto &E) {
        return Of[E.first] == S && E.second == Line;
      });
      EXPECT_TRUE(Expected) << "unexpected: " << Line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Dmidecode, testing::ValuesIn(Fixtures),
                         [](const testing::TestParamInfo<Fixture> &Info) { return std::string(Info.param.Name); });

}  // namespace
