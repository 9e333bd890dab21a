/** @file
  The socket's caches from CPUID.

  Each cache the deterministic cache parameters leaf (Intel's 4, AMD's
  8000001Dh) or AMD's older leaves (80000005h, 80000006h) describe, counted
  across the socket, and the block's cache entries, one a level, each the
  sum of the level's caches.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "CpuidDecodeInternal.h"

//
// SMBIOS's Unknown in the cache entry's code fields.
//
#define CACHE_UNKNOWN  0x02

//
// The system cache type of the kinds of cache a level holds:
// Other where it mixes kinds (separate data and instruction caches),
// Unknown where it holds none.
//
STATIC CONST UINT8  CPUID_DECODE_BYTES  mCacheTypes[8] = {
  CACHE_UNKNOWN, 0x04, 0x03, 0x01, 0x05, 0x01, 0x01, 0x01
};

//
// SMBIOS associativity of a way count, in pairs; any count not listed is
// Other, a level without a cache (0 ways) Unknown.
//
STATIC CONST UINT8  CPUID_DECODE_BYTES  mAssociativities[] = {
  0,  CACHE_UNKNOWN,
  1,  0x03, 2,  0x04, 4,  0x05, 8,  0x07, 12, 0x09, 16, 0x08,
  20, 0x0E, 24, 0x0A, 32, 0x0B, 48, 0x0C, 64, 0x0D, WAYS_FULL, 0x06
};

#define ASSOCIATIVITY_OTHER  0x01

//
// The subleaves of the cache leaf asked at once: a processor's caches and
// the subleaf that ends them, as every processor CPUID describes has them.
//
#define CACHE_SUBLEAVES  8

//
// Ways of AMD's 4-bit associativity code in CPUID 80000006h; 0 where the
// code names no count (reserved, or "see leaf 8000001Dh"), FFh fully
// associative, as level 1's ways read in 80000005h.
//
STATIC CONST UINT8  CPUID_DECODE_BYTES  mAmdWays[16] = {
  0, 1, 2, 3, 4, 6, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xFF
};

/**
  Chooses the leaf that describes the caches, into Decoder->CacheLeaf.

  @param[in, out]  Decoder  The decoder, the identification read.
**/
VOID
EFIAPI
SelectCacheLeaf (
  IN OUT DECODER  *Decoder
  )
{
  Decoder->CacheLeaf = 4;
  if (Decoder->Amd) {
    Decoder->CacheLeaf = 0;
    if (((Decoder->Extended1.Ecx & (1u << 22)) != 0) && (Decoder->MaxExtendedLeaf >= 0x8000001D)) {
      Decoder->CacheLeaf = 0x8000001D;
    }
  }
}

/**
  Counts the caches one logical processor, the decoder's Processor, reports
  in the deterministic cache leaf: each one whose sharers' ID space no
  earlier processor of the socket falls in.

  @param[in, out]  Decoder  The decoder.
  @param[in]       Shared   The lowest ID width above which an earlier
                            enabled processor's APIC ID agrees with this
                            processor's (32 where none does).
**/
VOID
EFIAPI
CountCaches (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Shared
  )
{
  CPUID_REGISTERS  Leaves[CACHE_SUBLEAVES];
  CPUID_REGISTERS  *Answer;
  SOCKET_CACHE     Found;
  SOCKET_CACHE     *Cache;
  UINT32           Subleaf;
  UINT32           Eax;
  UINT32           Ebx;
  UINT32           Index;

  if (Decoder->CacheLeaf == 0) {
    return;
  }

  //
  // A processor's own leaf, since a core type does not tell its caches: a
  // low-power island reports the E-cores' type without their L3, and AMD's
  // complexes of different L3s no type at all. Its subleaves are asked
  // CACHE_SUBLEAVES at a time: each time an AP is asked through MP services
  // it is woken, which takes milliseconds.
  //
  for (Subleaf = 0; Subleaf < 64; Subleaf++) {
    Answer = &Leaves[Subleaf % CACHE_SUBLEAVES];
    if (Answer == Leaves) {
      CpuidSubleaves (Decoder, Decoder->CacheLeaf, Subleaf, CACHE_SUBLEAVES, Leaves);
    }

    Eax = Answer->Eax;
    Ebx = Answer->Ebx;
    if ((Eax & 0x1F) == 0) {
      break;
    }

    //
    // EAX[25:14] + 1 is the width of the APIC-ID space the cache's sharers
    // take, not a count of them: where IDs have gaps, fewer processors
    // share it. An earlier processor in that space counted it already.
    //
    Found.Bits = ApicIdWidth (((Eax >> 14) & 0xFFF) + 1);
    if (((Eax & 0x1F) > 3) || (Found.Bits >= Shared)) {
      continue;
    }

    Found.Kind  = Eax & 0x1F;
    Found.Level = (Eax >> 5) & 0x7;
    //
    // Ways times partitions times line size times sets: the first two are
    // 10-bit fields, the product of all four up to 64 bits.
    //
    Found.Ways = (Ebx >> 22) + 1;
    Found.KiB  = (UINT32)(((UINT64)(Found.Ways * (((Ebx >> 12) & 0x3FF) + 1)) * ((Ebx & 0xFFF) + 1) * ((UINT64)Answer->Ecx + 1)) >> 10);
    if ((Eax & (1u << 9)) != 0) {
      Found.Ways = WAYS_FULL;
    }

    Cache = Decoder->Caches;
    for (Index = 0; Index < Decoder->CacheCount; Index++, Cache++) {
      if ((Cache->Level == Found.Level) && (Cache->Kind == Found.Kind) && (Cache->KiB == Found.KiB) &&
          (Cache->Ways == Found.Ways) && (Cache->Bits == Found.Bits))
      {
        break;
      }
    }

    if (Index == Decoder->CacheCount) {
      if (Index == SOCKET_CACHES) {
        continue;
      }

      Found.Instances = 0;
      *Cache          = Found;
      Decoder->CacheCount++;
    }

    Cache->Instances++;
  }
}

/**
  Leaves 80000005h and 80000006h: ECX and EDX of 80000005h the level-1 data
  and instruction caches, of 80000006h the level-2 and level-3 caches.
  Levels 1 and 2 are each core's own, level 3 the socket's.

  @param[in, out]  Decoder  The decoder, the socket's cores counted.
**/
VOID
EFIAPI
ReadAmdLegacyCaches (
  IN OUT DECODER  *Decoder
  )
{
  SOCKET_CACHE  *Cache;
  UINT32        Index;
  UINT32        Value;
  UINT32        Code;

  Cache = Decoder->Caches;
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
  A level CPUID does not describe (no cache seen) says unknown: its number,
  enabled (the firmware runs with the caches on), location and operational
  mode unknown, no size, and Unknown in every code.

  @param[in]   Decoder  The decoder, the caches counted.
  @param[out]  Block    The block whose cache entries are filled.
**/
VOID
EFIAPI
FillCacheEntries (
  IN  DECODER                  *Decoder,
  OUT PROCESSOR_INFO_BLOCK_L3  *Block
  )
{
  SOCKET_CACHE      *Cache;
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
    Cache      = Decoder->Caches;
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
