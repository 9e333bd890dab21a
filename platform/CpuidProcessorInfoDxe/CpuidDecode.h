/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The processor information block of a virtual machine's processor, decoded
  from what CPUID reports on the processor that runs the boot services.

  The decoding is a pure function of the CPUID answers, so it runs the same on
  the host against recorded dumps as in the firmware against the instruction.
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
/// Answers CPUID for Leaf and Subleaf (EAX and ECX on entry). The decoder
/// asks only for leaves that leaf 0 or 0x80000000 reports present.
///
typedef
VOID
(*CPUID_READER)(
  IN  VOID             *Context,
  IN  UINT32           Leaf,
  IN  UINT32           Subleaf,
  OUT CPUID_REGISTERS  *Registers
  );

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
  Fills Block from CPUID, for one socket. Block must be zero-filled: every
  field that CPUID says nothing of stays 0, and a cache level that CPUID
  does not describe keeps an all-zero entry.
**/
VOID
CpuidDecodeProcessorInfo (
  IN  CPUID_READER                Read,
  IN  VOID                        *Context,
  OUT CPUID_PROCESSOR_INFO_BLOCK  *Block
  );

#endif
