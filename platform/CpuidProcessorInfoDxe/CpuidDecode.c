/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The processor information block from CPUID: the socket's identification,
  counts, characteristics and brand string, and each cache level of the
  socket added up into one entry. docs/vm.md lists the convention field by
  field.
**/

#include <Uefi.h>
#include "CpuidDecode.h"

#define CPUID_EXTENDED_BASE  0x80000000u

//
// The image is kept small by calling CPUID, and adding up a cache, through
// one routine rather than a copy at each use.
//
#if defined (_MSC_VER)
#define CPUID_DECODE_NOINLINE  __declspec(noinline)
#else
#define CPUID_DECODE_NOINLINE  __attribute__ ((noinline))
#endif

#define LEVEL_COUNT  3

//
// Ways of a fully associative cache, kept apart from any real count.
//
#define WAYS_FULL  0xFFFFFFFFu

typedef struct {
  CPUID_READER       Read;
  VOID               *Context;
  CPUID_PROCESSOR    *Processors;       ///< The firmware's list, or NULL.
  UINTN              Count;             ///< Processors listed; 0 without a list.
  UINTN              Processor;         ///< The one CPUID is asked on.
  UINT32             MaxLeaf;
  UINT32             MaxExtendedLeaf;   ///< 0 when the extended leaves are absent.
  BOOLEAN            Amd;               ///< AMD's leaves and their meaning apply.
} CPUID_SOURCE;

//
// One cache level of the socket, as its caches are added up.
//
typedef struct {
  UINT32     KiB;
  UINT32     Ways;              ///< Of the first cache seen; WAYS_FULL, or 0 when unknown.
  UINT8      Kinds;             ///< A bit for each CACHE_KIND seen.
  BOOLEAN    WaysDiffer;
} CACHE_LEVEL;

typedef enum {
  CacheData        = 1,
  CacheInstruction = 2,
  CacheUnified     = 3
} CACHE_KIND;

#define TOPOLOGY_LEVELS  8

//
// The socket's APIC-ID levels from the innermost (threads of a core) out:
// each level's ID width (the bits below the next level's number) and the
// logical processors it holds. The outermost level holds the socket's.
//
typedef struct {
  UINT32    Levels;
  UINT32    ThreadsPerCore;
  UINT32    Width[TOPOLOGY_LEVELS];
  UINT32    Count[TOPOLOGY_LEVELS];
} TOPOLOGY;

//
// AMD's Zen families, 17h to 1Ah, and Hygon's Zen-derived 18h are SMBIOS's
// Zen. Every other family an x86-64 processor reports spans several SMBIOS
// families (Intel's 06h and 0Fh, AMD's 0Fh, 10h and 15h) or has none of its
// own: it is named from the brand string (mBrandFamilies).
//
#define FAMILY_ZEN_FIRST  0x17
#define FAMILY_ZEN_LAST   0x1A
#define SMBIOS_ZEN        0x006B

//
// The brand-string names of SMBIOS processor families, each a code then the
// name, most specific first; the brand string's (R), (TM) and (tm) marks are
// skipped when it is matched. Kept as one string so that the table holds no
// address the loader would have to relocate.
//
static const CHAR8  mBrandFamilies[] =
  "\xB3" "Xeon\0"
  "\xCE" "Core i3\0"    "\xCD" "Core i5\0"    "\xC6" "Core i7\0"    "\xCF" "Core i9\0"
  "\xBF" "Core2 Duo\0"  "\xC2" "Core2 Quad\0"
  "\xBA" "Celeron D \0" "\x0F" "Celeron\0"
  "\xB2" "Pentium 4\0"  "\xBB" "Pentium D \0" "\x0B" "Pentium\0"
  "\x2B" "Atom\0"
  "\x84" "Opteron\0"    "\xED" "Athlon II\0"  "\x83" "Athlon 64\0"  "\x1D" "Athlon\0"
  "\xEC" "Phenom II\0"  "\x85" "Sempron\0"    "\x3F" "AMD FX\0";

#define FAMILY_OTHER  0x0001

//
// SMBIOS's Unknown in the cache entry's code fields.
//
#define CACHE_UNKNOWN  0x02

//
// The system cache type of the kinds a level holds (CACHE_LEVEL.Kinds / 2):
// Other where it mixes kinds (separate data and instruction caches),
// Unknown where it holds none.
//
static const UINT8  mCacheTypes[8] = {
  CACHE_UNKNOWN, 0x04, 0x03, 0x01, 0x05, 0x01, 0x01, 0x01
};

//
// SMBIOS associativity of a way count, in pairs; any count not listed is
// Other, a fully associative cache 06h, a level without a cache (0 ways)
// Unknown.
//
static const UINT8  mAssociativities[] = {
  0,  CACHE_UNKNOWN,
  1,  0x03, 2,  0x04, 4,  0x05, 8,  0x07, 12, 0x09, 16, 0x08,
  20, 0x0E, 24, 0x0A, 32, 0x0B, 48, 0x0C, 64, 0x0D
};

#define ASSOCIATIVITY_OTHER  0x01
#define ASSOCIATIVITY_FULL   0x06


//
// Ways of AMD's 4-bit associativity code in CPUID 80000006h; 0 where the
// code names no count (reserved, or "see leaf 8000001Dh"), FFh fully
// associative, as level 1's ways read in 80000005h.
//
static const UINT8  mAmdWays[16] = {
  0, 1, 2, 3, 4, 6, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xFF
};

static
BOOLEAN
HasLeaf (
  IN CPUID_SOURCE  *Source,
  IN UINT32        Leaf
  )
{
  if (Leaf >= CPUID_EXTENDED_BASE) {
    return (BOOLEAN)(Source->MaxExtendedLeaf != 0 && Leaf <= Source->MaxExtendedLeaf);
  }

  return (BOOLEAN)(Leaf <= Source->MaxLeaf);
}

static
CPUID_DECODE_NOINLINE
CPUID_REGISTERS
Cpuid (
  IN CPUID_SOURCE  *Source,
  IN UINT32        Leaf,
  IN UINT32        Subleaf
  )
{
  CPUID_REGISTERS  Registers = { 0, 0, 0, 0 };

  //
  // A leaf beyond the maximum answers with another leaf's data on some
  // processors: it is never asked.
  //
  if (HasLeaf (Source, Leaf)) {
    Source->Read (Source->Context, Source->Processor, Leaf, Subleaf, &Registers);
  }

  return Registers;
}

static
UINT8
CountByte (
  IN UINT32  Count
  )
{
  return (UINT8)(Count > 0xFF ? 0xFF : Count);
}

//
// SMBIOS reserves FFFFh in the 16-bit counts.
//
static
UINT16
CountWord (
  IN UINT32  Count
  )
{
  return (UINT16)(Count > 0xFFFE ? 0xFFFE : Count);
}

/**
  The bits an ID space of Count IDs takes.
**/
static
UINT32
Width (
  IN UINT32  Count
  )
{
  UINT32  Bits;

  for (Bits = 0; Bits < 31 && (1u << Bits) < Count; Bits++) {
  }

  return Bits;
}

/**
  The levels of the extended topology leaf (1Fh or 0Bh), innermost first.
**/
static
BOOLEAN
ReadTopologyLeaf (
  IN  CPUID_SOURCE  *Source,
  IN  UINT32        Leaf,
  OUT TOPOLOGY      *Topology
  )
{
  CPUID_REGISTERS  Registers;
  UINT32           Level;
  UINT32           LevelType;

  Topology->Levels = 0;
  for (Level = 0; Level < TOPOLOGY_LEVELS; Level++) {
    Registers = Cpuid (Source, Leaf, Level);
    LevelType = (Registers.Ecx >> 8) & 0xFF;
    if ((LevelType == 0) || ((Registers.Ebx & 0xFFFF) == 0)) {
      break;
    }

    if (LevelType == 1) {
      Topology->ThreadsPerCore = Registers.Ebx & 0xFFFF;
    }

    Topology->Width[Level] = Registers.Eax & 0x1F;
    Topology->Count[Level] = Registers.Ebx & 0xFFFF;
    Topology->Levels       = Level + 1;
  }

  return (BOOLEAN)(Topology->Levels != 0);
}

static
VOID
ReadTopology (
  IN  CPUID_SOURCE  *Source,
  IN  UINT32        Family,
  IN  BOOLEAN       TopologyExtensions,
  OUT TOPOLOGY      *Topology
  )
{
  CPUID_REGISTERS  Leaf1;
  UINT32           Threads;
  UINT32           Cores;

  Topology->ThreadsPerCore = 1;
  if (ReadTopologyLeaf (Source, 0x1F, Topology) || ReadTopologyLeaf (Source, 0x0B, Topology)) {
    return;
  }

  //
  // Without the topology leaves: two levels, a core's threads and the
  // socket's, each as wide as its count. An absent leaf reads zeros.
  //
  if (Source->Amd) {
    Threads = (Cpuid (Source, 0x80000008, 0).Ecx & 0xFF) + 1;
    //
    // 8000001Eh's EBX[15:8] counts a core's threads from family 17h on;
    // before, it counts a compute unit's cores, each core one thread.
    //
    if (TopologyExtensions && (Family >= 0x17)) {
      Topology->ThreadsPerCore = ((Cpuid (Source, 0x8000001E, 0).Ebx >> 8) & 0xFF) + 1;
    }
  } else {
    //
    // Leaf 1 counts the package's logical processors where HTT is set, and
    // leaf 4 its cores, as addressable IDs: the best there is without the
    // topology leaves.
    //
    Leaf1   = Cpuid (Source, 1, 0);
    Threads = (Leaf1.Edx & (1u << 28)) != 0 ? (Leaf1.Ebx >> 16) & 0xFF : 1;
    Cores   = (Cpuid (Source, 4, 0).Eax >> 26) + 1;
    if (Cores < Threads) {
      Topology->ThreadsPerCore = Threads / Cores;
    }
  }

  if (Threads == 0) {
    Threads = 1;
  }

  if (Topology->ThreadsPerCore > Threads) {
    Topology->ThreadsPerCore = Threads;
  }

  Topology->Levels   = 2;
  Topology->Count[0] = Topology->ThreadsPerCore;
  Topology->Width[0] = Width (Topology->ThreadsPerCore);
  Topology->Count[1] = Threads;
  Topology->Width[1] = Width (Threads);
}

static
BOOLEAN
InPackage (
  IN CPUID_SOURCE  *Source,
  IN UINTN         Index
  )
{
  return (BOOLEAN)(Source->Processors[Index].Package == Source->Processors[0].Package);
}

/**
  Whether no processor listed before Index has its first Words values (the
  package, then the core type, then the place) and its APIC ID above the low
  Bits bits (31: any ID).
**/
static
CPUID_DECODE_NOINLINE
BOOLEAN
FirstOfItsKind (
  IN CPUID_SOURCE  *Source,
  IN UINTN         Index,
  IN UINTN         Words,
  IN UINT32        Bits
  )
{
  CONST UINT32  *Processor;
  CONST UINT32  *Earlier;
  UINTN         Word;

  Processor = (CONST UINT32 *)&Source->Processors[Index];
  for (Earlier = (CONST UINT32 *)Source->Processors; Earlier < Processor; Earlier += sizeof (CPUID_PROCESSOR) / sizeof (UINT32)) {
    for (Word = 0; Word < Words && Earlier[Word] == Processor[Word]; Word++) {
    }

    if ((Word == Words) &&
        ((((CPUID_PROCESSOR *)Earlier)->ApicId >> Bits) == (((CPUID_PROCESSOR *)Processor)->ApicId >> Bits)))
    {
      return FALSE;
    }
  }

  return TRUE;
}

/**
  The caches of one kind in the socket, each shared by the logical
  processors whose APIC IDs agree above their low Bits bits.

  From the firmware's list: one for each group of the socket's processors
  whose first processor in the list is of CoreType, so a cache that core
  types share counts once. Without it, from the ID widths of the topology's
  levels: a cache within one unit of a level spans some of that unit's parts
  (the units of the level within), and the socket holds a number of such
  units; IDs of absent processors are never counted.
**/
static
UINT32
CacheInstances (
  IN CPUID_SOURCE    *Source,
  IN TOPOLOGY        *Topology,
  IN UINT32          Bits,
  IN UINT32          CoreType
  )
{
  UINTN   Index;
  UINT32  Instances;
  UINT32  Level;
  UINT32  Parts;
  UINT32  PartBits;
  UINT32  PartCount;

  Instances = 0;
  if (Source->Count != 0) {
    for (Index = 0; Index < Source->Count; Index++) {
      if (InPackage (Source, Index) && (Source->Processors[Index].CoreType == CoreType) &&
          FirstOfItsKind (Source, Index, 1, Bits))
      {
        Instances++;
      }
    }

    return Instances;
  }

  PartBits  = 0;
  PartCount = 1;
  for (Level = 0; Level < Topology->Levels; Level++) {
    if (Topology->Width[Level] >= Bits) {
      Parts = Topology->Count[Level] / PartCount;
      Parts = (Parts + (1u << (Bits - PartBits)) - 1) >> (Bits - PartBits);
      return Topology->Count[Topology->Levels - 1] / Topology->Count[Level] * Parts;
    }

    PartBits  = Topology->Width[Level];
    PartCount = Topology->Count[Level];
  }

  return 1;
}

static
CPUID_DECODE_NOINLINE
VOID
AddCache (
  IN OUT CACHE_LEVEL  *Levels,
  IN     UINT32       Level,
  IN     CACHE_KIND   Kind,
  IN     UINT32       KiB,
  IN     UINT32       Ways
  )
{
  CACHE_LEVEL  *Entry;

  if ((Level < 1) || (Level > LEVEL_COUNT) || (KiB == 0)) {
    return;
  }

  Entry = &Levels[Level - 1];
  if (Entry->Kinds == 0) {
    Entry->Ways = Ways;
  } else if (Entry->Ways != Ways) {
    Entry->WaysDiffer = TRUE;
  }

  Entry->KiB   += KiB;
  Entry->Kinds |= (UINT8)(1u << Kind);
}

/**
  Ways as AMD's leaves give them: FFh is fully associative.
**/
static
UINT32
AmdWays (
  IN UINT32  Ways
  )
{
  return Ways == 0xFF ? WAYS_FULL : Ways;
}

/**
  The caches of the deterministic cache parameters leaf (Intel's 4, AMD's
  8000001Dh) as the processor CPUID is asked on reports them, for the
  socket's processors of its core type.
**/
static
VOID
ReadDeterministicCaches (
  IN     CPUID_SOURCE  *Source,
  IN     UINT32        Leaf,
  IN     TOPOLOGY      *Topology,
  IN     UINT32        CoreType,
  IN OUT CACHE_LEVEL   *Levels
  )
{
  CPUID_REGISTERS  Registers;
  UINT32           Subleaf;
  UINT32           Kind;
  UINT32           Ways;
  UINT64           Bytes;

  for (Subleaf = 0; Subleaf < 64; Subleaf++) {
    Registers = Cpuid (Source, Leaf, Subleaf);
    Kind      = Registers.Eax & 0x1F;
    if (Kind == 0) {
      break;
    }

    if (Kind > CacheUnified) {
      continue;
    }

    Ways  = (Registers.Ebx >> 22) + 1;
    Bytes = (UINT64)Ways
            * (((Registers.Ebx >> 12) & 0x3FF) + 1)
            * ((Registers.Ebx & 0xFFF) + 1)
            * ((UINT64)Registers.Ecx + 1);
    if ((Registers.Eax & (1u << 9)) != 0) {
      Ways = WAYS_FULL;
    }

    //
    // EAX[25:14] + 1 is the width of the APIC-ID space the cache's sharers
    // take, not a count of them: where IDs have gaps, fewer processors
    // share it.
    //
    AddCache (
      Levels,
      (Registers.Eax >> 5) & 0x7,
      (CACHE_KIND)Kind,
      (UINT32)(Bytes / 1024) * CacheInstances (Source, Topology, Width (((Registers.Eax >> 14) & 0xFFF) + 1), CoreType),
      Ways
      );
  }
}

/**
  AMD's caches of leaves 80000005h and 80000006h: level 1 and level 2 are
  each core's own, level 3 the socket's.
**/
static
VOID
ReadAmdLegacyCaches (
  IN     CPUID_SOURCE  *Source,
  IN     UINT32        Cores,
  IN OUT CACHE_LEVEL   *Levels
  )
{
  CPUID_REGISTERS  Registers;
  UINT32           Code;
  UINT32           Level;

  //
  // Level 1's associativity is the count of ways itself, FFh fully.
  //
  Registers = Cpuid (Source, 0x80000005, 0);
  AddCache (Levels, 1, CacheData, (Registers.Ecx >> 24) * Cores, AmdWays ((Registers.Ecx >> 16) & 0xFF));
  AddCache (Levels, 1, CacheInstruction, (Registers.Edx >> 24) * Cores, AmdWays ((Registers.Edx >> 16) & 0xFF));

  //
  // Code 0 means the cache is absent.
  //
  Registers = Cpuid (Source, 0x80000006, 0);
  for (Level = 2; Level <= 3; Level++) {
    Code = (Registers.Ecx >> 12) & 0xF;
    if (Code != 0) {
      AddCache (
        Levels,
        Level,
        CacheUnified,
        Level == 2 ? (Registers.Ecx >> 16) * Cores : (Registers.Ecx >> 18) * 512,
        AmdWays (mAmdWays[Code])
        );
    }

    Registers.Ecx = Registers.Edx;
  }
}

/**
  The SMBIOS 2.1 size word: KiB in bits 14:0 below 32 MiB, else 64 KiB units
  with bit 15 set, rounded up; FFFFh from 2 GiB on, as SMBIOS says where its
  wider size field would be needed.
**/
static
UINT16
SizeWord (
  IN UINT32  KiB
  )
{
  UINT32  Units;

  if (KiB < 0x8000) {
    return (UINT16)KiB;
  }

  Units = (KiB + 63) / 64;
  return (UINT16)(Units > 0x7FFF ? 0xFFFF : (0x8000 | Units));
}

static
UINT8
Associativity (
  IN CACHE_LEVEL  *Level
  )
{
  UINTN  Index;

  if (Level->WaysDiffer) {
    return ASSOCIATIVITY_OTHER;
  }

  if (Level->Ways == WAYS_FULL) {
    return ASSOCIATIVITY_FULL;
  }

  for (Index = 0; Index < sizeof (mAssociativities); Index += 2) {
    if (mAssociativities[Index] == Level->Ways) {
      return mAssociativities[Index + 1];
    }
  }

  return ASSOCIATIVITY_OTHER;
}

/**
  The entry of one level. A level CPUID does not describe (no cache seen)
  says unknown: its number, enabled (the firmware runs with the caches on),
  location and operational mode unknown, no size, and Unknown in every code.
**/
static
CPUID_DECODE_NOINLINE
VOID
FillCacheEntry (
  IN  CACHE_LEVEL       *Level,
  IN  UINT32            Number,
  OUT CACHE_INFO_ENTRY  *Entry
  )
{
  //
  // Level, enabled, operational mode unknown; internal and not socketed are
  // the zero bits, where the location is known.
  //
  Entry->CacheConfiguration  = (UINT16)((Number - 1) | 0x0380 | (Level->Kinds == 0 ? 0x0060 : 0));
  Entry->MaximumSize         = SizeWord (Level->KiB);
  Entry->InstalledSize       = Entry->MaximumSize;
  Entry->SupportedSramType   = 0x0002;
  Entry->CurrentSramType     = 0x0002;
  Entry->ErrorCorrectionType = CACHE_UNKNOWN;
  Entry->SystemCacheType     = mCacheTypes[Level->Kinds >> 1];
  Entry->Associativity       = Associativity (Level);
}

/**
  The brand string of leaves 80000002h-80000004h without its leading and
  trailing spaces; empty where those leaves are absent. Version is the
  zero-filled version area.
**/
static
VOID
ReadBrandString (
  IN  CPUID_SOURCE  *Source,
  OUT CHAR8         *Version
  )
{
  CPUID_REGISTERS  *Words;
  UINT32           Leaf;
  UINTN            Length;
  UINTN            Index;

  if (!HasLeaf (Source, 0x80000004)) {
    return;
  }

  //
  // x86 keeps the first character in the lowest byte. 48 characters at
  // most: the version area's 76 always keep their NUL.
  //
  Words = (CPUID_REGISTERS *)Version;
  for (Leaf = 0; Leaf < 3; Leaf++) {
    Words[Leaf] = Cpuid (Source, 0x80000002 + Leaf, 0);
  }

  Length = 0;
  for (Index = 0; Index < 48 && Version[Index] != '\0'; Index++) {
    if ((Length != 0) || (Version[Index] != ' ')) {
      Version[Length++] = Version[Index];
    }
  }

  for (Index = Length; Index < 48; Index++) {
    Version[Index] = '\0';
  }

  while (Length != 0 && Version[Length - 1] == ' ') {
    Version[--Length] = '\0';
  }
}

/**
  Whether Brand holds Name, the brand's (R), (TM) and (tm) marks skipped.
**/
static
BOOLEAN
BrandNames (
  IN CONST CHAR8  *Brand,
  IN CONST CHAR8  *Name
  )
{
  CONST CHAR8  *At;
  CONST CHAR8  *Wanted;

  for ( ; *Brand != '\0'; Brand++) {
    At     = Brand;
    Wanted = Name;
    while (*Wanted != '\0') {
      if ((At[0] == '(') && (At[2] == ')')) {
        At += 3;
      } else if ((At[0] == '(') && (At[1] != '\0') && (At[3] == ')')) {
        At += 4;
      } else if (*At != *Wanted) {
        break;
      } else {
        At++;
        Wanted++;
      }
    }

    if (*Wanted == '\0') {
      return TRUE;
    }
  }

  return FALSE;
}

static
UINT16
SmbiosFamily (
  IN BOOLEAN      Amd,
  IN UINT32       Family,
  IN CONST CHAR8  *Brand
  )
{
  CONST CHAR8  *Row;

  if (Amd && (Family >= FAMILY_ZEN_FIRST) && (Family <= FAMILY_ZEN_LAST)) {
    return SMBIOS_ZEN;
  }

  for (Row = mBrandFamilies; *Row != '\0'; Row += 2) {
    if (BrandNames (Brand, Row + 1)) {
      return (UINT8)*Row;
    }

    while (Row[1] != '\0') {
      Row++;
    }
  }

  return FAMILY_OTHER;
}

VOID
CpuidDecodeProcessorInfo (
  IN     CPUID_READER                Read,
  IN     VOID                        *Context,
  IN OUT CPUID_PROCESSOR             *Processors,
  IN     UINTN                       Count,
  OUT    CPUID_PROCESSOR_INFO_BLOCK  *Block
  )
{
  CPUID_SOURCE          Source;
  CPUID_REGISTERS       Registers;
  CPUID_REGISTERS       Leaf1;
  CPUID_REGISTERS       Extended1;
  BOOLEAN               TopologyExtensions;
  TOPOLOGY              Topology;
  UINT32                Family;
  UINT32                Threads;
  UINT32                Cores;
  UINT16                Characteristics;
  CACHE_LEVEL           Levels[LEVEL_COUNT];
  UINT32                Level;
  UINTN                 Index;
  PROCESSOR_INFO_ENTRY  *Processor;

  Source.Read            = Read;
  Source.Context         = Context;
  Source.Processors      = Processors;
  Source.Count           = Count;
  Source.Processor       = 0;
  Source.MaxLeaf         = 0;
  Source.MaxExtendedLeaf = 0;
  Read (Context, 0, 0, 0, &Registers);
  Source.MaxLeaf = Registers.Eax;
  //
  // "AuthenticAMD", or "HygonGenuine": Hygon's processors are AMD's design
  // and answer AMD's leaves. The first four characters tell them from
  // every other vendor's.
  //
  Source.Amd = (BOOLEAN)((Registers.Ebx == 0x68747541) || (Registers.Ebx == 0x6F677948));

  Read (Context, 0, CPUID_EXTENDED_BASE, 0, &Registers);
  if ((Registers.Eax > CPUID_EXTENDED_BASE) && (Registers.Eax <= CPUID_EXTENDED_BASE + 0xFFFF)) {
    Source.MaxExtendedLeaf = Registers.Eax;
  }

  Leaf1  = Cpuid (&Source, 1, 0);
  Family = (Leaf1.Eax >> 8) & 0xF;
  if (Family == 0xF) {
    Family += (Leaf1.Eax >> 20) & 0xFF;
  }

  Extended1          = Cpuid (&Source, 0x80000001, 0);
  TopologyExtensions = (BOOLEAN)(Source.Amd && (Extended1.Ecx & (1u << 22)) != 0);
  ReadTopology (&Source, Family, TopologyExtensions, &Topology);
  Threads            = Topology.Count[Topology.Levels - 1];
  Cores              = Threads / Topology.ThreadsPerCore;
  //
  // The firmware's list counts what CPUID's counts cannot: dies that
  // CPUID's counts leave out, and cores of different thread counts.
  //
  if (Count != 0) {
    Threads = 0;
    Cores   = 0;
    for (Index = 0; Index < Count; Index++) {
      //
      // 0 where leaf 1Ah is absent, or names no core type.
      //
      Source.Processor           = Index;
      Processors[Index].CoreType = Cpuid (&Source, 0x1A, 0).Eax >> 24;
    }

    for (Index = 0; Index < Count; Index++) {
      if (InPackage (&Source, Index)) {
        Threads++;
        Cores += FirstOfItsKind (&Source, Index, 6, 31);
      }
    }

    Source.Processor = 0;
  }

  if (Cores == 0) {
    Cores = 1;
  }

  Processor                   = &Block->Info.Processor;
  Processor->ProcessorType    = 0x03;
  Processor->ProcessorFamily  = 0xFE;
  Processor->ProcessorIdA     = Leaf1.Edx;
  Processor->ProcessorIdB     = Leaf1.Eax;
  Registers                = Cpuid (&Source, 0x16, 0);
  Processor->Speed         = (UINT16)Registers.Eax;
  Processor->ExternalClock = (UINT16)Registers.Ecx;

  Processor->Status           = 0x41;
  Processor->ProcessorUpgrade = 0x06;
  Processor->CoreCount        = CountByte (Cores);
  Processor->CoresEnabled     = CountByte (Cores);
  Processor->ThreadCount      = CountByte (Threads);
  Processor->CoreCount2       = CountWord (Cores);
  Processor->CoresEnabled2    = CountWord (Cores);
  Processor->ThreadCount2     = CountWord (Threads);

  Characteristics = 0;
  if ((Extended1.Edx & (1u << 29)) != 0) {
    Characteristics |= 1u << 2;   // 64-bit capable
  }

  if (Cores > 1) {
    Characteristics |= 1u << 3;   // multi-core
  }

  if (Threads > Cores) {
    Characteristics |= 1u << 4;   // hardware threads
  }

  if ((Extended1.Edx & (1u << 20)) != 0) {
    Characteristics |= 1u << 5;   // execute protection
  }

  if (((Leaf1.Ecx & (1u << 5)) != 0) || ((Extended1.Ecx & (1u << 2)) != 0)) {
    Characteristics |= 1u << 6;   // enhanced virtualization: VMX or SVM
  }

  Processor->ProcessorCharacteristics = Characteristics;
  ReadBrandString (&Source, Processor->Version);
  Processor->ProcessorFamily2 = SmbiosFamily (Source.Amd, Family, Processor->Version);

  for (Level = 0; Level < LEVEL_COUNT; Level++) {
    Levels[Level].KiB        = 0;
    Levels[Level].Ways       = 0;
    Levels[Level].Kinds      = 0;
    Levels[Level].WaysDiffer = FALSE;
  }

  if (Source.Amd && !(TopologyExtensions && HasLeaf (&Source, 0x8000001D))) {
    ReadAmdLegacyCaches (&Source, Cores, Levels);
  } else {
    //
    // Each core type's caches as one processor of that type reports them:
    // the first of the socket's processors of each type.
    //
    for (Index = 0; Index < (Count != 0 ? Count : 1); Index++) {
      if ((Count == 0) || (InPackage (&Source, Index) && FirstOfItsKind (&Source, Index, 2, 31))) {
        Source.Processor = Index;
        ReadDeterministicCaches (
          &Source,
          Source.Amd ? 0x8000001D : 4,
          &Topology,
          Count != 0 ? Processors[Index].CoreType : 0,
          Levels
          );
      }
    }
  }

  FillCacheEntry (&Levels[0], 1, &Block->Info.L1Cache);
  FillCacheEntry (&Levels[1], 2, &Block->Info.L2Cache);
  FillCacheEntry (&Levels[2], 3, &Block->L3Cache);
}
