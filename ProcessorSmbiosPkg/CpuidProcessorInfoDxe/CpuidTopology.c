/** @file
  The socket's topology and its count.

  The APIC-ID levels CPUID reports, and the socket's threads and cores,
  counted from the firmware's list of processors (PI's MP services) where
  there is one, else from the levels.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "CpuidDecodeInternal.h"

/**
  The socket's topology from the boot processor's CPUID, into Decoder's
  Levels, Width and Held.

  @param[in, out]  Decoder  The decoder, the identification read.
**/
VOID
EFIAPI
ReadTopology (
  IN OUT DECODER  *Decoder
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
  // Without them, two levels, a core's threads and the socket's, each as
  // wide as its count. An absent leaf reads zeros.
  //
  Decoder->Held[0] = 1;
  if (Decoder->Amd) {
    Threads = (UINT8)Cpuid (Decoder, 0x80000008)->Ecx + 1;
    //
    // 8000001Eh's EBX[15:8] counts a core's threads from family 17h on;
    // before, it counts a compute unit's cores, each core one thread.
    //
    if (((Decoder->Extended1.Ecx & (1u << 22)) != 0) && (Decoder->Family >= 0x17)) {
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
  Decoder->Width[0] = (UINT8)ApicIdWidth (Decoder->Held[0]);
  Decoder->Held[1]  = (UINT16)Threads;
  Decoder->Width[1] = (UINT8)ApicIdWidth (Threads);
}

/**
  The socket's processor Index, as the firmware's list gives it, or without
  the list as the topology's levels number the boot processor's package's
  APIC IDs, each level's units from 0.

  @param[in]   Decoder     The decoder, the topology read.
  @param[in]   MpServices  The firmware's list, or NULL.
  @param[in]   Index       The processor's number.
  @param[out]  Processor   Its APIC ID, status and package (0 without the
                           list).

  @retval TRUE   There is a processor Index.
  @retval FALSE  The list or the numbering ends before Index.
**/
STATIC
BOOLEAN
EFIAPI
ProcessorAt (
  IN  DECODER                   *Decoder,
  IN  EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN  UINTN                     Index,
  OUT CPUID_PROCESSOR           *Processor
  )
{
  UINT32  ApicId;
  UINT32  Unit;
  UINT32  Shift;
  UINT32  Level;

  if (MpServices != NULL) {
    return (BOOLEAN)!EFI_ERROR (MpServices->GetProcessorInfo (MpServices, Index, Processor));
  }

  if (Index >= Decoder->Held[Decoder->Levels - 1]) {
    return FALSE;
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

  Processor->ProcessorId      = ApicId;
  Processor->StatusFlag       = PROCESSOR_ENABLED_BIT;
  Processor->Location.Package = 0;
  return TRUE;
}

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
  )
{
  CPUID_PROCESSOR  Listed;
  CPUID_PROCESSOR  Earlier;
  UINT32           ApicId;
  UINT32           Bits;
  UINT32           CoreShared;
  UINT32           CacheShared;
  UINTN            Index;
  UINTN            Before;

  //
  // The firmware's list counts what CPUID's counts cannot: dies that CPUID's
  // counts leave out, and cores of different thread counts. Without it,
  // CPUID is asked on the boot processor.
  //
  for (Index = 0; ProcessorAt (Decoder, MpServices, Index, &Listed); Index++) {
    if (Listed.Location.Package != Package) {
      continue;
    }

    //
    // Each earlier processor of the socket shares the cores and caches
    // whose ID spaces hold both APIC IDs: those wider than the bits in
    // which the IDs differ. Nothing is kept per processor. A disabled
    // processor is not asked, so its caches count at the next that is.
    // Without the list, the IDs come in order and each ID space holds its
    // first ID, whose bits below the space's width are zero: this ID is
    // the first of every space no wider than its low zero bits.
    //
    // A core's ID space is the innermost level's width, never the list's
    // location, which is wrong without leaf 0Bh: there EDK II's MP services
    // count an Intel part's cores from leaf 4's EAX[25:14] (a cache's
    // sharers, not EAX[31:26]), an AMD part without topology extensions as
    // one core, and family 15h's compute units as cores of 2 threads.
    //
    ApicId      = (UINT32)Listed.ProcessorId;
    CoreShared  = 32;
    CacheShared = 32;
    if (MpServices == NULL) {
      for (Bits = 0; Bits < 31 && ((ApicId >> Bits) & 1) == 0; Bits++) {
      }

      CoreShared  = Bits + 1;
      CacheShared = Bits + 1;
    }

    for (Before = 0; MpServices != NULL && Before < Index && ProcessorAt (Decoder, MpServices, Before, &Earlier); Before++) {
      if (Earlier.Location.Package != Package) {
        continue;
      }

      for (Bits = 0; Bits < 32 && ((ApicId ^ (UINT32)Earlier.ProcessorId) >> Bits) != 0; Bits++) {
      }

      if (Bits < CoreShared) {
        CoreShared = Bits;
      }

      if (((Earlier.StatusFlag & PROCESSOR_ENABLED_BIT) != 0) && (Bits < CacheShared)) {
        CacheShared = Bits;
      }
    }

    Decoder->Threads++;
    Decoder->Cores += Decoder->Width[0] < CoreShared;
    if ((Listed.StatusFlag & PROCESSOR_ENABLED_BIT) != 0) {
      if (MpServices != NULL) {
        Decoder->Processor = Index;
      }

      CountCaches (Decoder, CacheShared);
      if (EFI_ERROR (Decoder->Status)) {
        return;
      }
    }
  }

  if (Decoder->Cores == 0) {
    Decoder->Cores = 1;
  }
}
