/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The processor information block from CPUID: the socket's identification,
  counts, characteristics and brand string, and each cache level of the
  socket added up into one entry. docs/vm.md lists the convention field by
  field.

  The service must fit 4,096 bytes as either build makes it, so the decoding
  is written for size: one CPUID routine whose answer stays in the decoder's
  state, one loop that counts the processors as the firmware lists them (or
  as the topology numbers them), keeping nothing per processor, and one
  table of caches, whichever leaf describes them, added up level by level.
**/

#include <Uefi.h>
#include "CpuidDecode.h"

#define CPUID_EXTENDED_BASE  0x80000000u

#if defined (_MSC_VER)
#define CPUID_DECODE_NOINLINE  __declspec(noinline)
#else
#define CPUID_DECODE_NOINLINE  __attribute__ ((noinline))
#endif

//
// Constants as the compiler lays them out by default start at 16 or 32
// bytes; the decoding reads them a byte at a time.
//
#if defined (__GNUC__)
#define CPUID_DECODE_BYTES  __attribute__ ((aligned (1)))
#else
#define CPUID_DECODE_BYTES
#endif

#define LEVEL_COUNT      3
#define TOPOLOGY_LEVELS  8

//
// Ways of a fully associative cache. No cache CPUID describes has 255 ways,
// and AMD's leaves give a fully associative cache's ways as FFh.
//
#define WAYS_FULL  0xFFu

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
// It starts all zero.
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
  //
  // The socket's APIC-ID levels from the innermost (threads of a core) out:
  // each level's ID width (the bits below the next level's number) and the
  // logical processors it holds. The outermost level holds the socket's.
  //
  UINT32                      Levels;
  UINT8                       Width[TOPOLOGY_LEVELS];
  UINT16                      Held[TOPOLOGY_LEVELS];
  CPUID_REGISTERS             Leaf1;
  CPUID_REGISTERS             Extended1;         ///< Leaf 80000001h.
  CPUID_READER                Read;
  EFI_MP_SERVICES_PROTOCOL    *MpServices;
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
static const CHAR8  CPUID_DECODE_BYTES mBrandFamilies[] =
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
// The system cache type of the kinds of cache a level holds:
// Other where it mixes kinds (separate data and instruction caches),
// Unknown where it holds none.
//
static const UINT8  CPUID_DECODE_BYTES mCacheTypes[8] = {
  CACHE_UNKNOWN, 0x04, 0x03, 0x01, 0x05, 0x01, 0x01, 0x01
};

//
// SMBIOS associativity of a way count, in pairs; any count not listed is
// Other, a level without a cache (0 ways) Unknown.
//
static const UINT8  CPUID_DECODE_BYTES mAssociativities[] = {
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
static const UINT8  CPUID_DECODE_BYTES mAmdWays[16] = {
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
    Answer->Eax = Leaf;
    Answer->Ecx = Subleaf;
    Decoder->Read (Decoder->MpServices, Decoder->Processor, Answer);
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
  The socket's topology from the boot processor's CPUID: the levels of the
  extended topology leaf (1Fh, else 0Bh), innermost first, or without them
  two levels, a core's threads and the socket's.
**/
static
VOID
EFIAPI
ReadTopology (
  IN OUT DECODER  *Decoder,
  IN     BOOLEAN  Amd,
  IN     UINT32   Family
  )
{
  CPUID_REGISTERS  *Answer;
  UINT32           Leaf;
  UINT32           Level;
  UINT32           Threads;
  UINT32           Cores;

  //
  // Leaf 1Fh, then leaf 0Bh.
  //
  Leaf = 0x1F;
  do {
    for (Level = 0; Level < TOPOLOGY_LEVELS; Level++) {
      Answer = CpuidSubleaf (Decoder, Leaf, Level);
      if ((((Answer->Ecx >> 8) & 0xFF) == 0) || ((UINT16)Answer->Ebx == 0)) {
        break;
      }

      Decoder->Width[Level] = Answer->Eax & 0x1F;
      Decoder->Held[Level]  = (UINT16)Answer->Ebx;
      Decoder->Levels       = Level + 1;
    }

    if (Decoder->Levels != 0) {
      return;
    }

    Leaf -= 0x1F - 0x0B;
  } while (Leaf == 0x0B);

  //
  // Each level as wide as its count. An absent leaf reads zeros.
  //
  Decoder->Held[0] = 1;
  if (Amd) {
    Threads = (UINT8)Cpuid (Decoder, 0x80000008)->Ecx + 1;
    //
    // 8000001Eh's EBX[15:8] counts a core's threads from family 17h on;
    // before, it counts a compute unit's cores, each core one thread.
    //
    if (((Decoder->Extended1.Ecx & (1u << 22)) != 0) && (Family >= 0x17)) {
      Decoder->Held[0] = (UINT8)(Cpuid (Decoder, 0x8000001E)->Ebx >> 8) + 1;
    }
  } else {
    //
    // Leaf 1 counts the package's logical processors where HTT is set, and
    // leaf 4 its cores, as addressable IDs: the best there is without the
    // topology leaves.
    //
    Threads = (Decoder->Leaf1.Edx & (1u << 28)) != 0 ? (UINT8)(Decoder->Leaf1.Ebx >> 16) : 1;
    Cores   = (Cpuid (Decoder, 4)->Eax >> 26) + 1;
    if (Cores < Threads) {
      Decoder->Held[0] = (UINT16)(Threads / Cores);
    }
  }

  if (Threads == 0) {
    Threads = 1;
  }

  if (Decoder->Held[0] > Threads) {
    Decoder->Held[0] = (UINT16)Threads;
  }

  Decoder->Levels   = 2;
  Decoder->Width[0] = (UINT8)Width (Decoder->Held[0]);
  Decoder->Held[1]  = (UINT16)Threads;
  Decoder->Width[1] = (UINT8)Width (Threads);
}

/**
  The caches of the deterministic cache parameters leaf (Intel's 4, AMD's
  8000001Dh) as the decoder's processor reports them, for the processors of
  its core type, CoreType.
**/
static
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
  UINT32           Ways;

  for (Subleaf = 0; Subleaf < 64 && Decoder->CacheCount < TYPE_CACHES; Subleaf++) {
    Answer = CpuidSubleaf (Decoder, Decoder->CacheLeaf, Subleaf);
    Eax    = Answer->Eax;
    Ebx    = Answer->Ebx;
    if ((Eax & 0x1F) == 0) {
      break;
    }

    if ((Eax & 0x1F) > 3) {
      continue;
    }

    Cache           = &Decoder->TypeCaches[Decoder->CacheCount++];
    Cache->CoreType = CoreType;
    Cache->Kind     = Eax & 0x1F;
    Cache->Level    = (Eax >> 5) & 0x7;
    //
    // Ways times partitions times line size times sets: the first two are
    // 10-bit fields, the product of all four up to 64 bits.
    //
    Ways            = (Ebx >> 22) + 1;
    Cache->KiB      = (UINT32)(((UINT64)(Ways * (((Ebx >> 12) & 0x3FF) + 1)) * ((Ebx & 0xFFF) + 1) * ((UINT64)Answer->Ecx + 1)) >> 10);
    Cache->Ways     = (Eax & (1u << 9)) != 0 ? WAYS_FULL : Ways;

    //
    // EAX[25:14] + 1 is the width of the APIC-ID space the cache's sharers
    // take, not a count of them: where IDs have gaps, fewer processors
    // share it.
    //
    Cache->Bits = Width (((Eax >> 14) & 0xFFF) + 1);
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
  TYPE_CACHE  *Cache;
  UINT32      Index;
  UINT32      Value;
  UINT32      Code;

  Cache = Decoder->TypeCaches;
  for (Index = 0; Index < 4; Index++, Cache++) {
    Value            = (&Cpuid (Decoder, 0x80000005 + Index / 2)->Ecx)[Index & 1];
    Code             = (Value >> 12) & 0xF;
    Cache->Level     = Index < 2 ? 1 : Index;
    Cache->Kind      = Index < 2 ? Index + 1 : 3;
    Cache->Instances = Index < 3 ? Decoder->Cores : 1;
    //
    // Level 1 gives its size in KiB from bit 24 and its count of ways (FFh:
    // fully associative); level 2 its size in KiB from bit 16, level 3 in
    // 512 KiB from bit 18, and each a code of its ways, 0 where the cache
    // is absent.
    //
    Cache->KiB  = Value >> 24;
    Cache->Ways = (UINT8)(Value >> 16);
    if (Index >= 2) {
      Cache->KiB  = Index == 2 ? Value >> 16 : (Value >> 18) << 9;
      Cache->Ways = mAmdWays[Code];
      if (Code == 0) {
        Cache->KiB = 0;
      }
    }
  }

  Decoder->CacheCount = 4;
}

/**
  The brand string of leaves 80000002h-80000004h without its leading and
  trailing spaces, into the zero-filled version area Version; empty where
  those leaves are absent (they read zeros).
**/
static
VOID
EFIAPI
ReadBrandString (
  IN  DECODER  *Decoder,
  OUT CHAR8    *Version
  )
{
  CPUID_REGISTERS  Brand[4];
  CONST CHAR8      *From;
  UINTN            Length;
  UINT32           Leaf;

  //
  // x86 keeps the first character in the lowest byte. 48 characters at
  // most, and a NUL after them.
  //
  for (Leaf = 0; Leaf < 3; Leaf++) {
    Brand[Leaf] = *Cpuid (Decoder, 0x80000002 + Leaf);
  }

  Brand[3].Eax = 0;
  for (From = (CONST CHAR8 *)Brand; *From == ' '; From++) {
  }

  for (Length = 0; From[Length] != '\0'; Length++) {
    Version[Length] = From[Length];
  }

  while (Length != 0 && Version[Length - 1] == ' ') {
    Version[--Length] = '\0';
  }
}

/**
  SMBIOS's processor family of the brand string: the code of the first key
  it holds, its marks skipped ("(R)", "(TM)", any parenthesis), else Other.
**/
static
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
  The cache entries of Block, one a level, each the sum of the level's
  caches. A level CPUID does not describe (no cache seen) says unknown: its
  number, enabled (the firmware runs with the caches on), location and
  operational mode unknown, no size, and Unknown in every code.
**/
static
VOID
EFIAPI
FillCacheEntries (
  IN  DECODER                     *Decoder,
  OUT PROCESSOR_INFO_BLOCK_L3     *Block
  )
{
  TYPE_CACHE        *Cache;
  CACHE_INFO_ENTRY  *Entry;
  UINT32            Number;
  UINT32            KiB;
  UINT32            Size;
  UINT32            Ways;
  UINT32            Kinds;
  BOOLEAN           WaysDiffer;
  UINTN             Index;
  UINT8             Associativity;

  Entry = &Block->Info.L1Cache;
  for (Number = 1; Number <= LEVEL_COUNT; Number++, Entry++) {
    //
    // The level's size, the kinds of cache it holds (bit 0 data, bit 1
    // instruction, bit 2 unified) and the ways of its first cache.
    //
    KiB        = 0;
    Ways       = 0;
    Kinds      = 0;
    WaysDiffer = FALSE;
    Cache      = Decoder->TypeCaches;
    for (Index = Decoder->CacheCount; Index != 0; Index--, Cache++) {
      Size = Cache->KiB * Cache->Instances;
      if ((Cache->Level != Number) || (Size == 0)) {
        continue;
      }

      if (Kinds == 0) {
        Ways = Cache->Ways;
      } else if (Ways != Cache->Ways) {
        WaysDiffer = TRUE;
      }

      KiB   += Size;
      Kinds |= 1u << (Cache->Kind - 1);
    }

    //
    // The SMBIOS 2.1 size word: KiB in bits 14:0 below 32 MiB, else 64 KiB
    // units with bit 15 set, rounded up; FFFFh from 2 GiB on, as SMBIOS says
    // where its wider size field would be needed.
    //
    Size = KiB;
    if (Size >= 0x8000) {
      Size = (Size + 63) >> 6;
      Size = Size > 0x7FFF ? 0xFFFF : (0x8000 | Size);
    }

    Associativity = ASSOCIATIVITY_OTHER;
    if (!WaysDiffer) {
      for (Index = 0; Index < sizeof (mAssociativities); Index += 2) {
        if (mAssociativities[Index] == Ways) {
          Associativity = mAssociativities[Index + 1];
        }
      }
    }

    //
    // Level, enabled, operational mode unknown; internal and not socketed are
    // the zero bits, where the location is known.
    //
    Entry->CacheConfiguration  = (UINT16)((Number - 1) | 0x0380 | (Kinds == 0 ? 0x0060 : 0));
    Entry->MaximumSize         = (UINT16)Size;
    Entry->InstalledSize       = (UINT16)Size;
    Entry->SupportedSramType   = 0x0002;
    Entry->CurrentSramType     = 0x0002;
    Entry->ErrorCorrectionType = CACHE_UNKNOWN;
    Entry->SystemCacheType     = mCacheTypes[Kinds];
    Entry->Associativity       = Associativity;
  }
}

/**
  The block of the socket into Block, decoded by Decoder, whose Read and
  MpServices are set and whose other fields are zero.
**/
static
CPUID_DECODE_NOINLINE
VOID
EFIAPI
DecodeSocket (
  IN OUT DECODER                     *Decoder,
  IN     UINTN                       Bsp,
  OUT    PROCESSOR_INFO_BLOCK_L3     *Block
  )
{
  CPUID_PROCESSOR           Listed;
  CPUID_REGISTERS           *Answer;
  BOOLEAN                   Amd;
  UINT32                    Family;
  UINT32                    Package;
  UINT32                    ApicId;
  UINT32                    Thread;
  UINT32                    Unit;
  UINT32                    Shift;
  UINT32                    Level;
  UINT32                    Threads;
  UINT32                    Cores;
  UINT16                    Characteristics;
  UINTN                     Index;
  UINTN                     Processor;
  PROCESSOR_INFO_ENTRY      *Entry;
  EFI_MP_SERVICES_PROTOCOL  *MpServices;

  //
  // Without the boot processor in it, the list is not the socket's.
  //
  MpServices = Decoder->MpServices;
  if ((MpServices != NULL) && EFI_ERROR (MpServices->GetProcessorInfo (MpServices, Bsp, &Listed))) {
    MpServices = NULL;
  }

  if (MpServices == NULL) {
    Bsp = 0;
  }

  Package            = Listed.Location.Package;
  Decoder->Processor = Bsp;

  //
  // Leaves 0 and 80000000h say which leaves there are.
  //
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
  Decoder->MaxExtendedLeaf = (Answer->Eax >> 16) == (CPUID_EXTENDED_BASE >> 16) ? Answer->Eax : 0;
  Decoder->Leaf1           = *Cpuid (Decoder, 1);
  Family                   = (Decoder->Leaf1.Eax >> 8) & 0xF;
  if (Family == 0xF) {
    Family += (UINT8)(Decoder->Leaf1.Eax >> 20);
  }

  Decoder->Extended1 = *Cpuid (Decoder, 0x80000001);
  ReadTopology (Decoder, Amd, Family);
  Decoder->CacheLeaf = 4;
  if (Amd) {
    Decoder->CacheLeaf = 0;
    if (((Decoder->Extended1.Ecx & (1u << 22)) != 0) && (Decoder->MaxExtendedLeaf >= 0x8000001D)) {
      Decoder->CacheLeaf = 0x8000001D;
    }
  }

  //
  // The firmware's list counts what CPUID's counts cannot: dies that CPUID's
  // counts leave out, and cores of different thread counts. Without it, the
  // socket's APIC IDs are numbered as the topology's levels number them,
  // each level's units from 0, and CPUID is asked on the boot processor.
  //
  for (Index = 0; ; Index++) {
    if (MpServices != NULL) {
      if (EFI_ERROR (MpServices->GetProcessorInfo (MpServices, Index, &Listed))) {
        break;
      }

      if (Listed.Location.Package != Package) {
        continue;
      }

      Processor = Index;
      ApicId    = (UINT32)Listed.ProcessorId;
      Thread    = Listed.Location.Thread;
    } else {
      if (Index >= Decoder->Held[Decoder->Levels - 1]) {
        break;
      }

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

      Processor = 0;
      Thread    = ApicId & ((1u << Decoder->Width[0]) - 1);
    }

    CountProcessor (Decoder, Processor, ApicId, Thread);
  }

  Decoder->Processor = Bsp;
  Threads            = Decoder->Threads;
  Cores              = Decoder->Cores;
  if (Cores == 0) {
    Cores = 1;
  }

  Decoder->Cores = Cores;

  Entry                   = &Block->Info.Processor;
  Entry->ProcessorType    = 0x03;
  Entry->ProcessorFamily  = 0xFE;
  Entry->ProcessorIdA     = Decoder->Leaf1.Edx;
  Entry->ProcessorIdB     = Decoder->Leaf1.Eax;
  Answer                  = Cpuid (Decoder, 0x16);
  Entry->Speed            = (UINT16)Answer->Eax;
  Entry->ExternalClock    = (UINT16)Answer->Ecx;
  Entry->Status           = 0x41;
  Entry->ProcessorUpgrade = 0x06;
  //
  // SMBIOS reserves FFFFh in the 16-bit counts.
  //
  Entry->CoreCount     = (UINT8)(Cores > 0xFF ? 0xFF : Cores);
  Entry->CoresEnabled  = Entry->CoreCount;
  Entry->ThreadCount   = (UINT8)(Threads > 0xFF ? 0xFF : Threads);
  Entry->CoreCount2    = (UINT16)(Cores > 0xFFFE ? 0xFFFE : Cores);
  Entry->CoresEnabled2 = Entry->CoreCount2;
  Entry->ThreadCount2  = (UINT16)(Threads > 0xFFFE ? 0xFFFE : Threads);

  Characteristics = 0;
  if ((Decoder->Extended1.Edx & (1u << 29)) != 0) {
    Characteristics |= 1u << 2;   // 64-bit capable
  }

  if (Cores > 1) {
    Characteristics |= 1u << 3;   // multi-core
  }

  if (Threads > Cores) {
    Characteristics |= 1u << 4;   // hardware threads
  }

  if ((Decoder->Extended1.Edx & (1u << 20)) != 0) {
    Characteristics |= 1u << 5;   // execute protection
  }

  if (((Decoder->Leaf1.Ecx & (1u << 5)) != 0) || ((Decoder->Extended1.Ecx & (1u << 2)) != 0)) {
    Characteristics |= 1u << 6;   // enhanced virtualization: VMX or SVM
  }

  Entry->ProcessorCharacteristics = Characteristics;
  ReadBrandString (Decoder, Entry->Version);
  Entry->ProcessorFamily2 = (Amd && (Family >= FAMILY_ZEN_FIRST) && (Family <= FAMILY_ZEN_LAST))
                            ? SMBIOS_ZEN : BrandFamily (Entry->Version);

  if (Decoder->CacheLeaf == 0) {
    ReadAmdLegacyCaches (Decoder);
  }

  FillCacheEntries (Decoder, Block);
}

VOID
EFIAPI
CpuidDecodeProcessorInfo (
  IN     CPUID_READER                Read,
  IN     EFI_MP_SERVICES_PROTOCOL    *MpServices,
  IN     UINTN                       Bsp,
  OUT    PROCESSOR_INFO_BLOCK_L3     *Block
  )
{
  DECODER  Decoder;
  UINTN    Index;

  for (Index = sizeof (Decoder) / sizeof (UINTN); Index-- != 0; ) {
    ((UINTN *)&Decoder)[Index] = 0;
  }

  //
  // What the decoding does not set is zero: the version area's unused
  // characters and the fields the block leaves 0.
  //
  for (Index = sizeof (*Block); Index-- != 0; ) {
    ((UINT8 *)Block)[Index] = 0;
  }

  Decoder.Read       = Read;
  Decoder.MpServices = MpServices;
  DecodeSocket (&Decoder, Bsp, Block);
}
