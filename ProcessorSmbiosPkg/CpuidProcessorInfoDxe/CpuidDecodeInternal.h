/** @file
  What the decoder's files share.

  Its state, the CPUID routine they all ask through, and the stages
  CpuidDecode.c runs in turn (the identification in CpuidIdentity.c, the
  topology and the counting in CpuidTopology.c, the caches in
  CpuidCaches.c).

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef CPUID_DECODE_INTERNAL_H_
#define CPUID_DECODE_INTERNAL_H_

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
// One kind of cache the socket's processors report, by its level, kind,
// size, ways and sharers' ID width, and how many of it the socket holds: its
// sharers' groups, each counted once.
//
typedef struct {
  UINT32    Level;
  UINT32    Kind;                       ///< 1 data, 2 instruction, 3 unified.
  UINT32    KiB;
  UINT32    Ways;
  UINT32    Bits;                       ///< Its sharers' APIC IDs agree above these.
  UINT32    Instances;
} SOCKET_CACHE;

//
// The kinds of cache in a socket; a hybrid part has 4 or 5 for each type of
// core, a part with a low-power island some more.
//
#define SOCKET_CACHES  16

//
// The decoder's state, reached through a pointer: the fields used most
// first, and the topology in bytes and words (leaf 0Bh's counts are 16-bit),
// so that all but the caches' table lie within x86's short displacements.
// It starts all zero.
//
typedef struct {
  CPUID_REGISTERS             Answer;            ///< The last CPUID's.
  EFI_STATUS                  Status;            ///< The error of the first processor that did not answer.
  UINT32                      MaxLeaf;
  UINT32                      MaxExtendedLeaf;   ///< 0 when the extended leaves are absent.
  UINT32                      CacheLeaf;         ///< 4, 8000001Dh, or 0: AMD's older leaves.
  UINT32                      Threads;
  UINT32                      Cores;
  UINT32                      CacheCount;
  UINTN                       Processor;         ///< The one CPUID is asked on.
  BOOLEAN                     Amd;               ///< AMD's leaves (AMD's and Hygon's processors).
  UINT32                      Family;            ///< Leaf 1's family, the extended family added.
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
  SOCKET_CACHE                Caches[SOCKET_CACHES];
} DECODER;

/**
  CPUID on the decoder's processor for Count subleaves of Leaf from Subleaf,
  into Registers: zeros for a leaf beyond the maximum, which some processors
  answer with another leaf's data, and for a processor that does not answer,
  whose error is kept in Decoder->Status.

  @param[in, out]  Decoder    The decoder, its Processor the one asked.
  @param[in]       Leaf       The leaf.
  @param[in]       Subleaf    The first subleaf.
  @param[in]       Count      The subleaves.
  @param[out]      Registers  Their answers.
**/
VOID
EFIAPI
CpuidSubleaves (
  IN OUT DECODER          *Decoder,
  IN     UINT32           Leaf,
  IN     UINT32           Subleaf,
  IN     UINTN            Count,
  OUT    CPUID_REGISTERS  *Registers
  );

/**
  CPUID on the decoder's processor, as CpuidSubleaves asks it, into
  Decoder->Answer.

  @param[in, out]  Decoder  The decoder, its Processor the one asked.
  @param[in]       Leaf     The leaf.
  @param[in]       Subleaf  The subleaf.

  @return  Decoder->Answer.
**/
CPUID_REGISTERS *
EFIAPI
CpuidSubleaf (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Leaf,
  IN     UINT32   Subleaf
  );

/**
  CPUID's leaf Leaf, subleaf 0, as CpuidSubleaf asks it.

  @param[in, out]  Decoder  The decoder, its Processor the one asked.
  @param[in]       Leaf     The leaf.

  @return  Decoder->Answer.
**/
CPUID_REGISTERS *
EFIAPI
Cpuid (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Leaf
  );

/**
  The bits an ID space of Count IDs takes.

  @param[in]  Count  The IDs of the space.

  @return  The least width whose IDs number Count or more (31 at most).
**/
UINT32
EFIAPI
ApicIdWidth (
  IN UINT32  Count
  );

/**
  The boot processor's identification: which leaves there are, its vendor,
  family, leaf 1 and leaf 80000001h, into Decoder.

  @param[in, out]  Decoder  The decoder, its Processor the boot processor.
**/
VOID
EFIAPI
ReadIdentity (
  IN OUT DECODER  *Decoder
  );

/**
  The processor entry of Block from the identification and the counts.

  @param[in, out]  Decoder  The decoder, the socket counted.
  @param[out]      Block    The block whose processor entry is filled.
**/
VOID
EFIAPI
FillProcessorEntry (
  IN OUT DECODER                  *Decoder,
  OUT    PROCESSOR_INFO_BLOCK_L3  *Block
  );

/**
  The socket's topology from the boot processor's CPUID, into Decoder's
  Levels, Width and Held.

  @param[in, out]  Decoder  The decoder, the identification read.
**/
VOID
EFIAPI
ReadTopology (
  IN OUT DECODER  *Decoder
  );

/**
  Counts the socket's threads, cores and caches, processor by processor: a
  core or a cache is counted at the first processor of the socket, in the
  list's order, whose APIC ID falls in its ID space, whichever of its IDs
  are listed. Stops at a processor that does not answer (Decoder->Status).

  @param[in, out]  Decoder     The decoder, the topology and cache leaf read.
  @param[in]       MpServices  The firmware's list, or NULL to number the
                               processors as the topology does.
  @param[in]       Package     The boot processor's package in the list.
**/
VOID
EFIAPI
CountSocket (
  IN OUT DECODER                   *Decoder,
  IN     EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN     UINT32                    Package
  );

/**
  Chooses the leaf that describes the caches, into Decoder->CacheLeaf.

  @param[in, out]  Decoder  The decoder, the identification read.
**/
VOID
EFIAPI
SelectCacheLeaf (
  IN OUT DECODER  *Decoder
  );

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
  );

/**
  AMD's caches of leaves 80000005h and 80000006h, for a part without the
  deterministic cache leaf.

  @param[in, out]  Decoder  The decoder, the socket's cores counted.
**/
VOID
EFIAPI
ReadAmdLegacyCaches (
  IN OUT DECODER  *Decoder
  );

/**
  The cache entries of Block, one a level, each the sum of the level's
  caches.

  @param[in]   Decoder  The decoder, the caches counted.
  @param[out]  Block    The block whose cache entries are filled.
**/
VOID
EFIAPI
FillCacheEntries (
  IN  DECODER                  *Decoder,
  OUT PROCESSOR_INFO_BLOCK_L3  *Block
  );

#endif
