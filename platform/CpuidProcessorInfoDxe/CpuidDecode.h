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

typedef struct {
  UINT32    Eax;
  UINT32    Ebx;
  UINT32    Ecx;
  UINT32    Edx;
} CPUID_REGISTERS;

///
/// Answers CPUID for Leaf and Subleaf (EAX and ECX on entry) on the
/// processor at index Processor of the list (without a list, 0: the boot
/// processor). The decoder asks only for leaves that the boot processor's
/// leaf 0 or 0x80000000 reports present, and zero-fills Registers first: a
/// processor that cannot be asked leaves them so.
///
typedef
VOID
(EFIAPI *CPUID_READER)(
  IN  VOID             *Context,
  IN  UINTN            Processor,
  IN  UINT32           Leaf,
  IN  UINT32           Subleaf,
  OUT CPUID_REGISTERS  *Registers
  );

///
/// One logical processor as MP services' GetProcessorInfo describes it,
/// with the extended location in Location2 (the caller fills it from
/// Location, levels between package and core 0, where the firmware gives
/// none). Two processors with the same package, module, tile, die and core
/// are threads of one core. The decoder reads ProcessorId (the initial
/// (x2)APIC ID), the boot processor's flag and Location2, and keeps each
/// processor's core type in Location.Thread, which it does not read
/// otherwise (Location2.Thread holds it).
///
typedef EFI_PROCESSOR_INFORMATION CPUID_PROCESSOR;

#pragma pack(push, 1)

///
/// The block this service hands over: the part the driver reads, then the
/// level-3 entry, which the driver does not read but a later reader of the
/// runtime block may.
///
typedef struct {
  PROCESSOR_INFO_BLOCK    Info;
  CACHE_INFO_ENTRY        L3Cache;
} CPUID_PROCESSOR_INFO_BLOCK;

#pragma pack(pop)

PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_SMBIOS_OFFSET_OF (CPUID_PROCESSOR_INFO_BLOCK, L3Cache) == 0x89, "L3Cache");
PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (CPUID_PROCESSOR_INFO_BLOCK) == 151, "the block is 151 bytes");

/**
  Fills Block for the boot processor's socket. Block must be zero-filled.

  Processors lists Count logical processors, one of them flagged the boot
  processor (PROCESSOR_AS_BSP_BIT); with Count 0, or no processor flagged,
  the decoding counts from the boot processor's CPUID alone.
**/
VOID
EFIAPI
CpuidDecodeProcessorInfo (
  IN     CPUID_READER                Read,
  IN     VOID                        *Context,
  IN OUT CPUID_PROCESSOR             *Processors,
  IN     UINTN                       Count,
  OUT    CPUID_PROCESSOR_INFO_BLOCK  *Block
  );

#endif
