// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Records.h"

// Executes CPUID for leaf Index; *Ecx supplies the subleaf and receives the result, so only Ecx
// must be non-null.
VOID ReadCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C = *Ecx, D;
  __asm__ volatile("cpuid" : "=a"(A), "=b"(B), "+c"(C), "=d"(D) : "a"(Index));
  if (Eax != nullptr) {
    *Eax = A;
  }
  if (Ebx != nullptr) {
    *Ebx = B;
  }
  *Ecx = C;
  if (Edx != nullptr) {
    *Edx = D;
  }
}
