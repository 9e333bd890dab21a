/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The processor information block from CPUID: the socket's identification,
  counts, characteristics and brand string, and each cache level of the
  socket added up into one entry. docs/vm.md lists the convention field by
  field.

  The service must fit 4,096 bytes as either build makes it, so the decoding
  is written for size: one CPUID routine whose answer stays in the decoder's
  state, one routine that counts a processor as the firmware lists it (or as
  the topology numbers it), keeping nothing per processor, and one that adds
  a cache to its level, whichever leaf describes it.
**/

#include <Uefi.h>
#include "CpuidDecode.h"

#define CPUID_EXTENDED_BASE  0x80000000u

#if defined (_MSC_VER)
#define CPUID_DECODE_NOINLINE  __declspec(noinline)
#else
#define CPUID_DECODE_NOINLINE  __attribute__ ((noinline))
#endif

#define LEVEL_COUNT      3
#define TOPOLOGY_LEVELS  8

//
// Ways of a fully associative cache. No cache CPUID describes has 255 ways,
// and AMD's leaves give a fully associative cache's ways as FFh.
//
#define WAYS_FULL  0xFFu

//
// One cache level of the socket, as its caches are added up.
//
typedef struct {
  UINT32     KiB;
  UINT32     Ways;              ///< Of the first cache seen; WAYS_FULL, or 0 when unknown.
  UINT8      Kinds;             ///< Bit 0 data, bit 1 instruction, bit 2 unified: the kinds seen.
  BOOLEAN    WaysDiffer;
} CACHE_LEVEL;

//
// One cache of a core type: its level, kind and size, and the caches of it
// in the socket, counted processor by processor.
//
typedef struct {
  UINT32    CoreType;
  UINT32    Level;
  UINT32    Kind;                       ///< 1 data, 2 instruction, 3 unified.
  UINT32    KiB;
  UINT32    Ways;
  UINT32    Bits;                       ///< Its sharers' APIC IDs agree above these.
  UINT32    Instances;
} TYPE_CACHE;

//
// The caches of all core types; a hybrid part has two types of 4 or 5.
//
#define TYPE_CACHES  16

//
// The decoder's state, reached through a pointer: the fields used most
// first, and the topology in bytes and words (leaf 0Bh's counts are 16-bit),
// so that all but the caches' table lie within x86's short displacements.
//
typedef struct {
  CPUID_REGISTERS             Answer;            ///< The last CPUID's.
  UINT32                      MaxLeaf;
  UINT32                      MaxExtendedLeaf;   ///< 0 when the extended leaves are absent.
  UINT32                      CacheLeaf;         ///< 4, 8000001Dh, or 0: AMD's older leaves.
  UINT32                      Threads;
  UINT32                      Cores;
  UINT32                      CacheCount;
  UINTN                       Processor;         ///< The one CPUID is asked on.
  CPUID_READER                Read;
  CPUID_LISTER                List;              ///< The firmware's list, or NULL.
  VOID                        *Context;
  //
  // Where the block goes, kept here rather than passed: passed, the link
  // makes it the service's block's constant address, a longer instruction
  // in every store to it.
  //
  CPUID_PROCESSOR_INFO_BLOCK  *Block;
  //
  // The socket's APIC-ID levels from the innermost (threads of a core) out:
  // each level's ID width (the bits below the next level's number) and the
  // logical processors it holds. The outermost level holds the socket's.
  //
  UINT32                      Levels;
  UINT8                       Width[TOPOLOGY_LEVELS];
  UINT16                      Held[TOPOLOGY_LEVELS];
  CACHE_LEVEL                 Caches[LEVEL_COUNT];
  TYPE_CACHE                  TypeCaches[TYPE_CACHES];
} DECODER;

//
// AMD's Zen families, 17h to 1Ah, and Hygon's Zen-derived 18h are SMBIOS's
// Zen. Every other family an x86-64 processor reports spans several SMBIOS
// families (Intel's 06h and 0Fh, AMD's 0Fh, 10h and 15h) or has none of its
// own: it is named from the brand string (mBrandFamilies).
//
#define FAMILY_ZEN_FIRST  0x17
#define FAMILY_ZEN_LAST   0x1A
#define SMBIOS_ZEN        0x006B
#define FAMILY_OTHER      0x0001

//
// The brand string's words for SMBIOS processor families, each a code then
// the key, the more specific key first; a key is matched with the brand's
// marks, (R), (TM) and the like, skipped. Keys are as short as tells the
// families apart in this order: " i7" is Core i7's (the brand reads
// "Core(TM) i7"), "2 Duo" Core 2 Duo's, "n D " Celeron D's (Xeon D is
// matched first), "m D " Pentium D's, "m II" Phenom II's, " FX" AMD FX's
// (Athlon 64 FX is matched first). Kept as one string so that the table
// holds no address the loader would have to relocate.
//
static const CHAR8  mBrandFamilies[] =
  "\xB3" "Xeon\0"
  "\xCE" " i3\0"       "\xCD" " i5\0"       "\xC6" " i7\0"       "\xCF" " i9\0"
  "\xBF" "2 Duo\0"     "\xC2" "2 Quad\0"
  "\xBA" "n D \0"      "\x0F" "Celeron\0"
  "\xB2" "ium 4\0"     "\xBB" "m D \0"      "\x0B" "Pentium\0"
  "\x2B" "Atom\0"
  "\x84" "Opteron\0"   "\xED" "hlon II\0"   "\x83" "hlon 64\0"   "\x1D" "Athlon\0"
  "\xEC" "m II\0"      "\x85" "Sempron\0"   "\x3F" " FX\0";

//
// SMBIOS's Unknown in the cache entry's code fields.
//
#define CACHE_UNKNOWN  0x02

//
// The system cache type of the kinds a level holds (CACHE_LEVEL.Kinds):
// Other where it mixes kinds (separate data and instruction caches),
// Unknown where it holds none.
//
static const UINT8  mCacheTypes[8] = {
  CACHE_UNKNOWN, 0x04, 0x03, 0x01, 0x05, 0x01, 0x01, 0x01
};

//
// SMBIOS associativity of a way count, in pairs; any count not listed is
// Other, a level without a cache (0 ways) Unknown.
//
static const UINT8  mAssociativities[] = {
  0,  CACHE_UNKNOWN,
  1,  0x03, 2,  0x04, 4,  0x05, 8,  0x07, 12, 0x09, 16, 0x08,
  20, 0x0E, 24, 0x0A, 32, 0x0B, 48, 0x0C, 64, 0x0D, WAYS_FULL, 0x06
};

#define ASSOCIATIVITY_OTHER  0x01

//
// Ways of AMD's 4-bit associativity code in CPUID 80000006h; 0 where the
// code names no count (reserved, or "see leaf 8000001Dh"), FFh fully
// associative, as level 1's ways read in 80000005h.
//
static const UINT8  mAmdWays[16] = {
  0, 1, 2, 3, 4, 6, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xFF
};

/**
  CPUID on the decoder's processor, into Decoder->Answer: zeros for a leaf
  beyond the maximum, which some processors answer with another leaf's data.
**/
static
CPUID_DECODE_NOINLINE
CPUID_REGISTERS *
EFIAPI
CpuidSubleaf (
  IN DECODER  *Decoder,
  IN UINT32   Leaf,
  IN UINT32   Subleaf
  )
{
  CPUID_REGISTERS  *Answer;

  Answer      = &Decoder->Answer;
  Answer->Eax = 0;
  Answer->Ebx = 0;
  Answer->Ecx = 0;
  Answer->Edx = 0;
  if (Leaf <= (Leaf >= CPUID_EXTENDED_BASE ? Decoder->MaxExtendedLeaf : Decoder->MaxLeaf)) {
    Decoder->Read (Decoder->Context, Decoder->Processor, Leaf, Subleaf, Answer);
  }

  return Answer;
}

/**
  CPUID's leaf Leaf, subleaf 0.
**/
static
CPUID_DECODE_NOINLINE
CPUID_REGISTERS *
EFIAPI
Cpuid (
  IN DECODER  *Decoder,
  IN UINT32   Leaf
  )
{
  return CpuidSubleaf (Decoder, Leaf, 0);
}

/**
  The bits an ID space of Count IDs takes.
**/
static
CPUID_DECODE_NOINLINE
UINT32
EFIAPI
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
  The levels of the extended topology leaf (1Fh or 0Bh), innermost first;
  FALSE where the leaf lists none.
**/
static
CPUID_DECODE_NOINLINE
BOOLEAN
EFIAPI
ReadTopologyLeaf (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Leaf
  )
{
  CPUID_REGISTERS  *Answer;
  UINT32           Level;
  UINT32           LevelType;

  for (Level = 0; Level < TOPOLOGY_LEVELS; Level++) {
    Answer    = CpuidSubleaf (Decoder, Leaf, Level);
    LevelType = (Answer->Ecx >> 8) & 0xFF;
    if ((LevelType == 0) || ((UINT16)Answer->Ebx == 0)) {
      break;
    }

    Decoder->Width[Level] = Answer->Eax & 0x1F;
    Decoder->Held[Level]  = (UINT16)Answer->Ebx;
    Decoder->Levels       = Level + 1;
  }

  return (BOOLEAN)(Decoder->Levels != 0);
}

/**
  The socket's topology from the boot processor's CPUID.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
ReadTopology (
  IN OUT DECODER  *Decoder,
  IN     BOOLEAN  Amd,
  IN     UINT32   Family,
  IN     BOOLEAN  TopologyExtensions
  )
{
  CPUID_REGISTERS  *Answer;
  UINT32           Threads;
  UINT32           Cores;

  if (ReadTopologyLeaf (Decoder, 0x1F) || ReadTopologyLeaf (Decoder, 0x0B)) {
    return;
  }

  //
  // Without the topology leaves: two levels, a core's threads and the
  // socket's, each as wide as its count. An absent leaf reads zeros.
  //
  Decoder->Held[0] = 1;
  if (Amd) {
    Threads = (UINT8)Cpuid (Decoder, 0x80000008)->Ecx + 1;
    //
    // 8000001Eh's EBX[15:8] counts a core's threads from family 17h on;
    // before, it counts a compute unit's cores, each core one thread.
    //
    if (TopologyExtensions && (Family >= 0x17)) {
      Decoder->Held[0] = (UINT8)(Cpuid (Decoder, 0x8000001E)->Ebx >> 8) + 1;
    }
  } else {
    //
    // Leaf 1 counts the package's logical processors where HTT is set, and
    // leaf 4 its cores, as addressable IDs: the best there is without the
    // topology leaves.
    //
    Answer  = Cpuid (Decoder, 1);
    Threads = (Answer->Edx & (1u << 28)) != 0 ? (UINT8)(Answer->Ebx >> 16) : 1;
    Cores   = (Cpuid (Decoder, 4)->Eax >> 26) + 1;
    if (Cores < Threads) {
      Decoder->Held[0] = Threads / Cores;
    }
  }

  if (Threads == 0) {
    Threads = 1;
  }

  if (Decoder->Held[0] > Threads) {
    Decoder->Held[0] = Threads;
  }

  Decoder->Levels   = 2;
  Decoder->Width[0] = Width (Decoder->Held[0]);
  Decoder->Held[1]  = Threads;
  Decoder->Width[1] = Width (Threads);
}

/**
  Adds a cache's instances to its level.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
AddCache (
  IN OUT DECODER     *Decoder,
  IN     TYPE_CACHE  *Cache
  )
{
  CACHE_LEVEL  *Entry;
  UINT32       KiB;

  KiB = Cache->KiB * Cache->Instances;
  if ((Cache->Level - 1 >= LEVEL_COUNT) || (KiB == 0)) {
    return;
  }

  Entry = &Decoder->Caches[Cache->Level - 1];
  if (Entry->Kinds == 0) {
    Entry->Ways = Cache->Ways;
  } else if (Entry->Ways != Cache->Ways) {
    Entry->WaysDiffer = TRUE;
  }

  Entry->KiB   += KiB;
  Entry->Kinds |= (UINT8)(1u << (Cache->Kind - 1));
}

/**
  The caches of the deterministic cache parameters leaf (Intel's 4, AMD's
  8000001Dh) as the decoder's processor reports them, for the processors of
  its core type, CoreType.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
ReadDeterministicCaches (
  IN OUT DECODER  *Decoder,
  IN     UINT32   CoreType
  )
{
  CPUID_REGISTERS  *Answer;
  TYPE_CACHE       *Cache;
  UINT32           Subleaf;
  UINT32           Eax;
  UINT32           Ebx;

  Cache = &Decoder->TypeCaches[Decoder->CacheCount];
  for (Subleaf = 0; Subleaf < 64 && Cache < &Decoder->TypeCaches[TYPE_CACHES]; Subleaf++) {
    Answer = CpuidSubleaf (Decoder, Decoder->CacheLeaf, Subleaf);
    Eax    = Answer->Eax;
    Ebx    = Answer->Ebx;
    if ((Eax & 0x1F) == 0) {
      break;
    }

    if ((Eax & 0x1F) > 3) {
      continue;
    }

    Cache->CoreType = CoreType;
    Cache->Kind     = Eax & 0x1F;
    Cache->Level    = (Eax >> 5) & 0x7;
    Cache->Ways     = (Ebx >> 22) + 1;
    Cache->KiB      = (UINT32)(((UINT64)Cache->Ways * (((Ebx >> 12) & 0x3FF) + 1) * ((Ebx & 0xFFF) + 1) * ((UINT64)Answer->Ecx + 1)) >> 10);
    if ((Eax & (1u << 9)) != 0) {
      Cache->Ways = WAYS_FULL;
    }

    //
    // EAX[25:14] + 1 is the width of the APIC-ID space the cache's sharers
    // take, not a count of them: where IDs have gaps, fewer processors
    // share it.
    //
    Cache->Bits      = Width (((Eax >> 14) & 0xFFF) + 1);
    Cache->Instances = 0;
    Cache++;
    Decoder->CacheCount++;
  }
}

/**
  Counts one logical processor of the socket: a thread, a core where it is
  its core's first thread, and for each cache of its core type one cache
  where its APIC ID is the first of the cache's sharers' ID space. The first
  processor of each core type reads the type's caches (leaf 1Ah names the
  type: on a hybrid part the types' caches differ); a type whose processor
  reports none asks again on the next.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
CountProcessor (
  IN OUT DECODER  *Decoder,
  IN     UINTN    Processor,
  IN     UINT32   ApicId,
  IN     UINT32   Thread
  )
{
  TYPE_CACHE  *Cache;
  UINT32      CoreType;
  UINT32      Pass;
  UINT32      Index;
  BOOLEAN     Seen;

  Decoder->Processor = Processor;
  Decoder->Threads++;
  Decoder->Cores += Thread == 0;
  //
  // 0 where leaf 1Ah is absent, or names no core type.
  //
  CoreType = Cpuid (Decoder, 0x1A)->Eax >> 24;
  for (Pass = 0; Pass < 2; Pass++) {
    Seen = FALSE;
    Cache = Decoder->TypeCaches;
    for (Index = Decoder->CacheCount; Index != 0; Index--, Cache++) {
      if (Cache->CoreType == CoreType) {
        Seen              = TRUE;
        Cache->Instances += (ApicId & ((1u << Cache->Bits) - 1)) == 0;
      }
    }

    if (Seen || (Decoder->CacheLeaf == 0)) {
      break;
    }

    ReadDeterministicCaches (Decoder, CoreType);
  }
}

/**
  AMD's caches of leaves 80000005h and 80000006h: ECX and EDX of 80000005h
  the level-1 data and instruction caches, of 80000006h the level-2 and
  level-3 caches. Levels 1 and 2 are each core's own, level 3 the socket's.
**/
static
VOID
EFIAPI
ReadAmdLegacyCaches (
  IN OUT DECODER  *Decoder
  )
{
  TYPE_CACHE  Cache;
  UINT32      Index;
  UINT32      Value;
  UINT32      Code;

  for (Index = 0; Index < 4; Index++) {
    Value           = (&Cpuid (Decoder, 0x80000005 + Index / 2)->Ecx)[Index & 1];
    Code            = (Value >> 12) & 0xF;
    Cache.Level     = Index < 2 ? 1 : Index;
    Cache.Kind      = Index < 2 ? Index + 1 : 3;
    Cache.Instances = Index < 3 ? Decoder->Cores : 1;
    //
    // Level 1 gives its size in KiB from bit 24 and its count of ways (FFh:
    // fully associative); level 2 its size in KiB from bit 16, level 3 in
    // 512 KiB from bit 18, and each a code of its ways, 0 where the cache
    // is absent.
    //
    if (Index < 2) {
      Cache.KiB  = Value >> 24;
      Cache.Ways = (UINT8)(Value >> 16);
    } else {
      Cache.KiB  = Code == 0 ? 0 : (Index == 2 ? Value >> 16 : (Value >> 18) * 512);
      Cache.Ways = mAmdWays[Code];
    }

    AddCache (Decoder, &Cache);
  }
}

/**
  The entry of one level. A level CPUID does not describe (no cache seen)
  says unknown: its number, enabled (the firmware runs with the caches on),
  location and operational mode unknown, no size, and Unknown in every code.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
FillCacheEntry (
  IN  CACHE_LEVEL       *Level,
  IN  UINT32            Number,
  OUT CACHE_INFO_ENTRY  *Entry
  )
{
  UINT32  Size;
  UINTN   Index;
  UINT8   Associativity;

  //
  // The SMBIOS 2.1 size word: KiB in bits 14:0 below 32 MiB, else 64 KiB
  // units with bit 15 set, rounded up; FFFFh from 2 GiB on, as SMBIOS says
  // where its wider size field would be needed.
  //
  Size = Level->KiB;
  if (Size >= 0x8000) {
    Size = (Size + 63) >> 6;
    Size = Size > 0x7FFF ? 0xFFFF : (0x8000 | Size);
  }

  Associativity = ASSOCIATIVITY_OTHER;
  if (!Level->WaysDiffer) {
    for (Index = 0; Index < sizeof (mAssociativities); Index += 2) {
      if (mAssociativities[Index] == Level->Ways) {
        Associativity = mAssociativities[Index + 1];
      }
    }
  }

  //
  // Level, enabled, operational mode unknown; internal and not socketed are
  // the zero bits, where the location is known.
  //
  Entry->CacheConfiguration  = (UINT16)((Number - 1) | 0x0380 | (Level->Kinds == 0 ? 0x0060 : 0));
  Entry->MaximumSize         = (UINT16)Size;
  Entry->InstalledSize       = (UINT16)Size;
  Entry->SupportedSramType   = 0x0002;
  Entry->CurrentSramType     = 0x0002;
  Entry->ErrorCorrectionType = CACHE_UNKNOWN;
  Entry->SystemCacheType     = mCacheTypes[Level->Kinds];
  Entry->Associativity       = Associativity;
}

/**
  The brand string of leaves 80000002h-80000004h without its leading and
  trailing spaces; empty where those leaves are absent (they read zeros).
  Version is the zero-filled version area.
**/
static
VOID
EFIAPI
ReadBrandString (
  IN  DECODER  *Decoder,
  OUT CHAR8    *Version
  )
{
  UINT32  Leaf;
  UINTN   Length;
  UINTN   Index;

  //
  // x86 keeps the first character in the lowest byte. 48 characters at
  // most: the version area's 76 always keep their NUL.
  //
  for (Leaf = 0; Leaf < 3; Leaf++) {
    ((CPUID_REGISTERS *)Version)[Leaf] = *Cpuid (Decoder, 0x80000002 + Leaf);
  }

  Length = 0;
  for (Index = 0; Index < 48 && Version[Index] != '\0'; Index++) {
    if ((Length != 0) || (Version[Index] != ' ')) {
      Version[Length++] = Version[Index];
    }
  }

  while (Length != 0 && Version[Length - 1] == ' ') {
    Length--;
  }

  for (Index = Length; Index < 48; Index++) {
    Version[Index] = '\0';
  }
}

/**
  SMBIOS's processor family of the brand string: the code of the first key
  it holds, its marks skipped ("(R)", "(TM)", any parenthesis), else Other.
**/
static
CPUID_DECODE_NOINLINE
UINT16
EFIAPI
BrandFamily (
  IN CONST CHAR8  *Brand
  )
{
  CONST CHAR8  *Row;
  CONST CHAR8  *From;
  CONST CHAR8  *At;
  CONST CHAR8  *Wanted;

  for (Row = mBrandFamilies; *Row != '\0'; Row = Wanted + 1) {
    for (From = Brand; ; From++) {
      At     = From;
      Wanted = Row + 1;
      while (*Wanted != '\0') {
        if (*At == '(') {
          while (*At != '\0' && *At++ != ')') {
          }
        } else if (*At == *Wanted) {
          At++;
          Wanted++;
        } else {
          break;
        }
      }

      if (*Wanted == '\0') {
        return (UINT8)*Row;
      }

      if (*From == '\0') {
        break;
      }
    }

    while (*Wanted != '\0') {
      Wanted++;
    }
  }

  return FAMILY_OTHER;
}

/**
  The block of the socket into Decoder->Block, decoded by Decoder, whose
  Read, List, Context and Block are set.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
DecodeSocket (
  IN OUT DECODER  *Decoder,
  IN     UINTN    Bsp
  )
{
  CPUID_PROCESSOR_INFO_BLOCK  *Block;
  CPUID_LISTER                List;
  CPUID_PROCESSOR             Listed;
  CPUID_REGISTERS             *Answer;
  CPUID_REGISTERS             Leaf1;
  CPUID_REGISTERS             Extended1;
  BOOLEAN                     Amd;
  BOOLEAN                     TopologyExtensions;
  UINT32                      Family;
  UINT32                      Package;
  UINT32                      ApicId;
  UINT32                      Unit;
  UINT32                      Shift;
  UINT32                      Level;
  UINT32                      Threads;
  UINT32                      Cores;
  UINT16                      Characteristics;
  UINTN                       Index;
  PROCESSOR_INFO_ENTRY        *Processor;

  //
  // Without the boot processor in it, the list is not the socket's.
  //
  List = Decoder->List;
  if ((List != NULL) && !List (Decoder->Context, Bsp, &Listed)) {
    List = NULL;
  }

  if (List == NULL) {
    Bsp = 0;
  }

  Package             = Listed.Location.Package;
  Decoder->Processor  = Bsp;
  Decoder->Levels     = 0;
  Decoder->Threads    = 0;
  Decoder->Cores      = 0;
  Decoder->CacheCount = 0;
  for (Index = 0; Index < LEVEL_COUNT; Index++) {
    Decoder->Caches[Index].KiB        = 0;
    Decoder->Caches[Index].Ways       = 0;
    Decoder->Caches[Index].Kinds      = 0;
    Decoder->Caches[Index].WaysDiffer = FALSE;
  }

  //
  // Leaves 0 and 80000000h say which leaves there are.
  //
  Decoder->MaxLeaf         = 0;
  Decoder->MaxExtendedLeaf = CPUID_EXTENDED_BASE;
  Answer                   = Cpuid (Decoder, 0);
  Decoder->MaxLeaf         = Answer->Eax;
  //
  // "AuthenticAMD", or "HygonGenuine": Hygon's processors are AMD's design
  // and answer AMD's leaves. The first four characters tell them from
  // every other vendor's.
  //
  Amd = (BOOLEAN)((Answer->Ebx == 0x68747541) || (Answer->Ebx == 0x6F677948));

  Cpuid (Decoder, CPUID_EXTENDED_BASE);
  if ((Answer->Eax <= CPUID_EXTENDED_BASE) || (Answer->Eax > CPUID_EXTENDED_BASE + 0xFFFF)) {
    Decoder->MaxExtendedLeaf = 0;
  } else {
    Decoder->MaxExtendedLeaf = Answer->Eax;
  }

  Leaf1  = *Cpuid (Decoder, 1);
  Family = (Leaf1.Eax >> 8) & 0xF;
  if (Family == 0xF) {
    Family += (UINT8)(Leaf1.Eax >> 20);
  }

  Extended1          = *Cpuid (Decoder, 0x80000001);
  TopologyExtensions = (BOOLEAN)(Amd && (Extended1.Ecx & (1u << 22)) != 0);
  ReadTopology (Decoder, Amd, Family, TopologyExtensions);
  Decoder->CacheLeaf = Amd ? 0 : 4;
  if (TopologyExtensions && (Decoder->MaxExtendedLeaf >= 0x8000001D)) {
    Decoder->CacheLeaf = 0x8000001D;
  }

  if (List != NULL) {
    //
    // The firmware's list counts what CPUID's counts cannot: dies that
    // CPUID's counts leave out, and cores of different thread counts.
    //
    for (Index = 0; List (Decoder->Context, Index, &Listed); Index++) {
      if (Listed.Location.Package == Package) {
        CountProcessor (Decoder, Index, (UINT32)Listed.ProcessorId, Listed.Location.Thread);
      }
    }
  } else {
    //
    // Without it, the socket's APIC IDs as the topology's levels number
    // them, each level's units from 0, asked on the boot processor.
    //
    for (Index = 0; Index < Decoder->Held[Decoder->Levels - 1]; Index++) {
      ApicId = 0;
      Unit   = 1;
      Shift  = 0;
      for (Level = 0; Level < Decoder->Levels; Level++) {
        if (Decoder->Held[Level] >= Unit) {
          ApicId |= ((UINT32)Index / Unit % (Decoder->Held[Level] / Unit)) << Shift;
        }

        Unit  = Decoder->Held[Level];
        Shift = Decoder->Width[Level];
      }

      CountProcessor (Decoder, 0, ApicId, ApicId & ((1u << Decoder->Width[0]) - 1));
    }
  }

  Decoder->Processor = Bsp;
  Threads            = Decoder->Threads;
  Cores              = Decoder->Cores;
  if (Cores == 0) {
    Cores = 1;
  }

  Decoder->Cores = Cores;

  Block                       = Decoder->Block;
  Processor                   = &Block->Info.Processor;
  Processor->ProcessorType    = 0x03;
  Processor->ProcessorFamily  = 0xFE;
  Processor->ProcessorIdA     = Leaf1.Edx;
  Processor->ProcessorIdB     = Leaf1.Eax;
  Answer                      = Cpuid (Decoder, 0x16);
  Processor->Speed            = (UINT16)Answer->Eax;
  Processor->ExternalClock    = (UINT16)Answer->Ecx;
  Processor->Status           = 0x41;
  Processor->ProcessorUpgrade = 0x06;
  //
  // SMBIOS reserves FFFFh in the 16-bit counts.
  //
  Processor->CoreCount     = (UINT8)(Cores > 0xFF ? 0xFF : Cores);
  Processor->CoresEnabled  = Processor->CoreCount;
  Processor->ThreadCount   = (UINT8)(Threads > 0xFF ? 0xFF : Threads);
  Processor->CoreCount2    = (UINT16)(Cores > 0xFFFE ? 0xFFFE : Cores);
  Processor->CoresEnabled2 = Processor->CoreCount2;
  Processor->ThreadCount2  = (UINT16)(Threads > 0xFFFE ? 0xFFFE : Threads);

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
  ReadBrandString (Decoder, Processor->Version);
  Processor->ProcessorFamily2 = (Amd && (Family >= FAMILY_ZEN_FIRST) && (Family <= FAMILY_ZEN_LAST))
                                ? SMBIOS_ZEN : BrandFamily (Processor->Version);

  if (Decoder->CacheLeaf == 0) {
    ReadAmdLegacyCaches (Decoder);
  }

  for (Index = 0; Index < Decoder->CacheCount; Index++) {
    AddCache (Decoder, &Decoder->TypeCaches[Index]);
  }

  for (Index = 0; Index < LEVEL_COUNT; Index++) {
    FillCacheEntry (
      &Decoder->Caches[Index],
      (UINT32)Index + 1,
      (CACHE_INFO_ENTRY *)((UINT8 *)Block + PROCESSOR_SMBIOS_OFFSET_OF (CPUID_PROCESSOR_INFO_BLOCK, Info.L1Cache)) + Index
      );
  }
}

VOID
EFIAPI
CpuidDecodeProcessorInfo (
  IN     CPUID_READER                Read,
  IN     CPUID_LISTER                List,
  IN     VOID                        *Context,
  IN     UINTN                       Bsp,
  OUT    CPUID_PROCESSOR_INFO_BLOCK  *Block
  )
{
  DECODER  Decoder;

  Decoder.Read    = Read;
  Decoder.List    = List;
  Decoder.Context = Context;
  Decoder.Block   = Block;
  DecodeSocket (&Decoder, Bsp);
}
