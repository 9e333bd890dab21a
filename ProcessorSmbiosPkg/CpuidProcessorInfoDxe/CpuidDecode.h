/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The processor information block of a virtual machine's processor, decoded
  from what CPUID reports on the socket's processors and, where the firmware
  lists them (PI's MP services), from that list.

  The decoding is a pure function of the CPUID answers and the list, so it
  runs the same on the host against recorded dumps as in the firmware against
  the instruction.
**/

#ifndef CPUID_DECODE_H_
#define CPUID_DECODE_H_

#include <Protocol/ProcessorInfo.h>
#include <Protocol/MpService.h>

//
// Every file of the module includes this header: where the build optimizes for
// size (-Os, as EDK II's GCC5 DEBUG and RELEASE builds do), GCC 12 and later
// build the code after it for size alone (-Oz), as the project's clang build
// does.
//
#if defined (__GNUC__) && !defined (__clang__) && (__GNUC__ >= 12) && defined (__OPTIMIZE_SIZE__)
  #pragma GCC optimize ("Oz")
#endif

typedef struct {
  UINT32    Eax;
  UINT32    Ebx;
  UINT32    Ecx;
  UINT32    Edx;
} CPUID_REGISTERS;

///
/// Answers CPUID on the processor the firmware numbers Processor (without a
/// list, 0: the boot processor) as the instruction does: for the leaf and
/// subleaf in Registers' EAX and ECX (EBX and EDX zero), into Registers.
/// MpServices is the decoder's. The decoder asks only for leaves that the
/// boot processor's leaf 0 or 0x80000000 reports present; a processor that
/// cannot be asked reads all zeros.
///
typedef
VOID
(EFIAPI *CPUID_READER)(
  IN     EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN     UINTN                     Processor,
  IN OUT CPUID_REGISTERS           *Registers
  );

///
/// One logical processor as MP services' GetProcessorInfo describes it. The
/// decoder reads its APIC ID (ProcessorId) and its location's package; its
/// thread comes from the APIC ID: a core is counted at its thread 0.
///
typedef EFI_PROCESSOR_INFORMATION CPUID_PROCESSOR;

/**
  Fills all of Block for the boot processor's socket.

  MpServices, where the firmware lists its processors, describes them by
  number (GetProcessorInfo is all the decoding calls), Bsp being the boot
  processor's; Read is asked on any of them by that number. Without
  MpServices, or where it does not describe Bsp, the decoding counts from
  the boot processor's CPUID alone, and Read is asked on processor 0, the
  boot processor. Read is given MpServices as it is.
**/
VOID
EFIAPI
CpuidDecodeProcessorInfo (
  IN     CPUID_READER                Read,
  IN     EFI_MP_SERVICES_PROTOCOL    *MpServices,
  IN     UINTN                       Bsp,
  OUT    PROCESSOR_INFO_BLOCK_L3     *Block
  );

#endif
