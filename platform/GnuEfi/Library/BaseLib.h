/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Library/BaseLib.h>: the part of EDK II's BaseLib the
  platform modules call, AsmCpuidEx, with BaseLib's signature, as one
  instruction inline.
**/

#ifndef PLATFORM_GNU_EFI_LIBRARY_BASE_LIB_H_
#define PLATFORM_GNU_EFI_LIBRARY_BASE_LIB_H_

#include <Uefi.h>

/**
  Runs CPUID with EAX = Index and ECX = SubIndex.

  @param[in]  Index        The leaf, in EAX.
  @param[in]  SubIndex     The subleaf, in ECX.
  @param[out] RegisterEax  EAX's result, or NULL.
  @param[out] RegisterEbx  EBX's result, or NULL.
  @param[out] RegisterEcx  ECX's result, or NULL.
  @param[out] RegisterEdx  EDX's result, or NULL.

  @return Index.
**/
static inline UINT32
EFIAPI
AsmCpuidEx (
  IN  UINT32  Index,
  IN  UINT32  SubIndex,
  OUT UINT32  *RegisterEax   OPTIONAL,
  OUT UINT32  *RegisterEbx   OPTIONAL,
  OUT UINT32  *RegisterEcx   OPTIONAL,
  OUT UINT32  *RegisterEdx   OPTIONAL
  )
{
  UINT32  Eax;
  UINT32  Ebx;
  UINT32  Ecx;
  UINT32  Edx;

  __asm__ __volatile__ ("cpuid" : "=a" (Eax), "=b" (Ebx), "=c" (Ecx), "=d" (Edx) : "a" (Index), "c" (SubIndex));
  if (RegisterEax != NULL) {
    *RegisterEax = Eax;
  }

  if (RegisterEbx != NULL) {
    *RegisterEbx = Ebx;
  }

  if (RegisterEcx != NULL) {
    *RegisterEcx = Ecx;
  }

  if (RegisterEdx != NULL) {
    *RegisterEdx = Edx;
  }

  return Index;
}

#endif
