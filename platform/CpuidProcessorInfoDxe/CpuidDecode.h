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

typedef struct {
  UINT32    Eax;
  UINT32    Ebx;
  UINT32    Ecx;
  UINT32    Edx;
} CPUID_REGISTERS;

///
/// Answers CPUID for Leaf and Subleaf (EAX and ECX on entry) on the
/// processor at index Processor of the list, 0 being the boot processor
/// (also when there is no list). The decoder asks only for leaves that the
/// boot processor's leaf 0 or 0x80000000 reports present. A processor that
/// cannot be asked answers zeros.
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
/// One logical processor as the firmware lists it: its location, package
/// first and core last, the levels between as PI's extended location has
/// them (module, tile, die; zeros where the firmware gives a level no
/// number). Two processors of one package and one core type with the same
/// four values are threads of one core.
///
typedef struct {
  UINT32    Package;
  UINT32    CoreType;         ///< Written by the decoder: leaf 1Ah's core type on a hybrid part, else 0.
  UINT32    Place[4];         ///< Module, tile, die, core.
  UINT32    ApicId;           ///< Its initial (x2)APIC ID.
  UINT32    Number;           ///< The firmware's number for it; the decoder does not read it.
} CPUID_PROCESSOR;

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

  Processors lists Count logical processors, the boot processor first; with
  Count 0 the decoding counts from the boot processor's CPUID alone.
  The decoder writes each listed processor's CoreType.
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
