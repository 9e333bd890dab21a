// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FakeWorld.h"
#include "records/Records.h"

// The driver's CPUID seam: on the bench the world answers.
VOID ReadCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  bench::CurrentWorld()->ReadCpuid(Index, *Ecx, Eax, Ebx, Ecx, Edx);
}
