/** @file
  The processor information block from CPUID.

  The socket's identification, counts, characteristics and brand string, and
  each cache level of the socket added up into one entry. docs/vm.md lists
  the convention field by field.

  This file runs the stages in turn and holds the CPUID routine they share:
  the identification (CpuidIdentity.c), the topology and the count of the
  socket's processors (CpuidTopology.c), and the caches (CpuidCaches.c).

  The service must fit 4,096 bytes as either build makes it, so the decoding
  is written for size: one CPUID routine whose answer stays in the decoder's
  state, one loop that counts the processors as the firmware lists them (or
  as the topology numbers them), keeping nothing per processor, and one
  table of caches, whichever leaf describes them, added up level by level.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "CpuidDecodeInternal.h"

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
CPUID_DECODE_NOINLINE
VOID
EFIAPI
CpuidSubleaves (
  IN OUT DECODER          *Decoder,
  IN     UINT32           Leaf,
  IN     UINT32           Subleaf,
  IN     UINTN            Count,
  OUT    CPUID_REGISTERS  *Registers
  )
{
  EFI_STATUS  Status;
  UINT32      *Word;
  UINTN       Index;

  Status = EFI_NOT_FOUND;
  if (Leaf <= ((Leaf >= CPUID_EXTENDED_BASE) ? Decoder->MaxExtendedLeaf : Decoder->MaxLeaf)) {
    Registers->Eax = Leaf;
    Registers->Ebx = 0;
    Registers->Ecx = Subleaf;
    Registers->Edx = 0;
    Status         = Decoder->Read (Decoder->MpServices, Decoder->Processor, Count, Registers);
    if (EFI_ERROR (Status)) {
      Decoder->Status = Status;
    }
  }

  if (EFI_ERROR (Status)) {
    Word = (UINT32 *)Registers;
    for (Index = 0; Index < Count * 4; Index++) {
      Word[Index] = 0;
    }
  }
}

/**
  CPUID on the decoder's processor, as CpuidSubleaves asks it, into
  Decoder->Answer.

  @param[in, out]  Decoder  The decoder, its Processor the one asked.
  @param[in]       Leaf     The leaf.
  @param[in]       Subleaf  The subleaf.

  @return  Decoder->Answer.
**/
CPUID_DECODE_NOINLINE
CPUID_REGISTERS *
EFIAPI
CpuidSubleaf (
  IN OUT DECODER  *Decoder,
  IN     UINT32   Leaf,
  IN     UINT32   Subleaf
  )
{
  CpuidSubleaves (Decoder, Leaf, Subleaf, 1, &Decoder->Answer);
  return &Decoder->Answer;
}

/**
  CPUID's leaf Leaf, subleaf 0, as CpuidSubleaf asks it.

  @param[in, out]  Decoder  The decoder, its Processor the one asked.
  @param[in]       Leaf     The leaf.

  @return  Decoder->Answer.
**/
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

/**
  The bits an ID space of Count IDs takes.

  @param[in]  Count  The IDs of the space.

  @return  The least width whose IDs number Count or more (31 at most).
**/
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

  @param[in]   Read        Answers CPUID on a processor.
  @param[in]   MpServices  The firmware's list of processors, or NULL.
  @param[in]   Bsp         The caller's number in the list.
  @param[out]  Block       The block.

  @retval EFI_SUCCESS  Every processor asked answered.
  @return              Read's error on a processor that did not answer: the
                       block is not filled.
**/
STATIC
CPUID_DECODE_NOINLINE
EFI_STATUS
EFIAPI
DecodeSocket (
  IN     CPUID_READER              Read,
  IN     EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN     UINTN                     Bsp,
  OUT    PROCESSOR_INFO_BLOCK_L3   *Block
  )
{
  DECODER          Decoder;
  CPUID_PROCESSOR  Listed;
  UINT32           Package;
  UINTN            Index;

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

  //
  // Without the caller in it, the list is not the socket's; the caller's
  // own processor is then read without MP services.
  //
  Package = 0;
  if (MpServices != NULL) {
    if (EFI_ERROR (MpServices->GetProcessorInfo (MpServices, Bsp, &Listed))) {
      MpServices = NULL;
    } else {
      Package = Listed.Location.Package;
    }
  }

  Decoder.Read       = Read;
  Decoder.MpServices = MpServices;
  Decoder.Processor  = Bsp;
  ReadIdentity (&Decoder);
  ReadTopology (&Decoder);
  SelectCacheLeaf (&Decoder);
  CountSocket (&Decoder, MpServices, Package);
  if (EFI_ERROR (Decoder.Status)) {
    return Decoder.Status;
  }

  Decoder.Processor = Bsp;
  FillProcessorEntry (&Decoder, Block);
  if (Decoder.CacheLeaf == 0) {
    ReadAmdLegacyCaches (&Decoder);
  }

  FillCacheEntries (&Decoder, Block);
  return EFI_SUCCESS;
}

/**
  Fills all of Block for the boot processor's socket.

  MpServices, where the firmware lists its processors, describes them by
  number (GetProcessorInfo is all the decoding calls), Bsp being the
  caller's, the boot processor; Read is asked on any enabled one by that
  number, each processor's caches read from it. Without MpServices, or where
  it does not describe Bsp, or where a processor does not answer Read, the
  decoding counts from the boot processor's CPUID alone, and Read is asked
  on Bsp with MpServices NULL.

  @param[in]   Read        Answers CPUID on a processor.
  @param[in]   MpServices  The firmware's list of processors, or NULL.
  @param[in]   Bsp         The caller's number in the list.
  @param[out]  Block       The block.

  @retval EFI_SUCCESS  Every processor asked answered.
  @return              Read's error on a processor that did not answer: the
                       block is the boot processor's CPUID's alone.
**/
EFI_STATUS
EFIAPI
CpuidDecodeProcessorInfo (
  IN     CPUID_READER              Read,
  IN     EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN     UINTN                     Bsp,
  OUT    PROCESSOR_INFO_BLOCK_L3   *Block
  )
{
  EFI_STATUS  Status;

  //
  // A processor that does not answer in time may not answer at all: the
  // block is then decoded again without asking any, as without the list.
  //
  Status = DecodeSocket (Read, MpServices, Bsp, Block);
  if (EFI_ERROR (Status)) {
    DecodeSocket (Read, NULL, Bsp, Block);
  }

  return Status;
}
