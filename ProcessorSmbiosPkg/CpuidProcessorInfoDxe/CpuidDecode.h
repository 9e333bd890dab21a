/** @file
  The processor information block of a virtual machine's processor.

  It is decoded from what CPUID reports on the socket's processors and,
  where the firmware lists them (PI's MP services), from that list. The
  decoding is a pure function of the CPUID answers and the list, so it runs
  the same on the host against recorded dumps as in the firmware against the
  instruction.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef CPUID_DECODE_H_
#define CPUID_DECODE_H_

#include <Protocol/ProcessorInfo.h>
#include <Protocol/MpService.h>

typedef struct {
  UINT32    Eax;
  UINT32    Ebx;
  UINT32    Ecx;
  UINT32    Edx;
} CPUID_REGISTERS;

///
/// Answers CPUID on the processor the firmware numbers Processor as the
/// instruction does, for Count subleaves of one leaf: the leaf in
/// Registers[0]'s EAX, the first subleaf in its ECX (EBX and EDX zero), the
/// answers into Registers[0] to Registers[Count - 1] in turn, so that a
/// processor asked through MP services is woken once for them all.
/// MpServices is NULL where the decoder asks the caller's own processor
/// without MP services' list; else it is the decoder's, and Processor may be
/// the caller's own number. The decoder asks only for leaves that the boot
/// processor's leaf 0 or 0x80000000 reports present.
///
/// @retval EFI_SUCCESS  Registers hold the answer.
/// @return              The processor did not answer (in time): the decoder
///                      asks no other processor.
///
typedef
EFI_STATUS
(EFIAPI *CPUID_READER)(
  IN     EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN     UINTN                     Processor,
  IN     UINTN                     Count,
  IN OUT CPUID_REGISTERS           *Registers
  );

///
/// One logical processor as MP services' GetProcessorInfo describes it. The
/// decoder reads its APIC ID (ProcessorId), whether it is enabled, and its
/// location's package.
///
typedef EFI_PROCESSOR_INFORMATION CPUID_PROCESSOR;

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
  );

#endif
