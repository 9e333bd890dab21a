/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The processor information block from CPUID: the socket's identification,
  counts, characteristics and brand string, and each cache level of the
  socket added up into one entry. docs/vm.md lists the convention field by
  field.

  This file runs the stages in turn and holds the CPUID routine they share:
  the identification (CpuidIdentity.c), the topology and the count of the
  socket's processors (CpuidTopology.c), and the caches (CpuidCaches.c).

  The service must fit 4,096 bytes as either build makes it, so the decoding
  is written for size: one CPUID routine whose answer stays in the decoder's
  state, one loop that counts the processors as the firmware lists them (or
  as the topology numbers them), keeping nothing per processor, and one
  table of caches, whichever leaf describes them, added up level by level.
**/

#include "CpuidDecodeInternal.h"

CPUID_DECODE_NOINLINE
CPUID_REGISTERS *
EFIAPI
CpuidSubleaf (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Leaf,
  IN     UINT32   Subleaf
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

CPUID_DECODE_NOINLINE
CPUID_REGISTERS *
EFIAPI
Cpuid (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Leaf
  )
{
  return CpuidSubleaf (Decoder, Leaf, 0);
}

CPUID_DECODE_NOINLINE
UINT32
EFIAPI
ApicIdWidth (
  IN UINT32  Count
  )
{
  UINT32  Bits;

  for (Bits = 0; Bits < 31 && (1u << Bits) < Count; Bits++) {
  }

  return Bits;
}

/**
  The block of the socket into Block.

  @param[in, out]  Decoder  The decoder, its Read and MpServices set and its
                            other fields zero.
  @param[in]       Bsp      The boot processor's number in MP services' list.
  @param[out]      Block    The block, all of it zero.
**/
STATIC
CPUID_DECODE_NOINLINE
VOID
EFIAPI
DecodeSocket (
  IN OUT DECODER                  *Decoder,
  IN     UINTN                    Bsp,
  OUT    PROCESSOR_INFO_BLOCK_L3  *Block
  )
{
  CPUID_PROCESSOR           Listed;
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

  Decoder->Processor = Bsp;
  ReadIdentity (Decoder);
  ReadTopology (Decoder);
  SelectCacheLeaf (Decoder);
  CountSocket (Decoder, MpServices, Listed.Location.Package);
  Decoder->Processor = Bsp;
  FillProcessorEntry (Decoder, Block);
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
