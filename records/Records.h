// SPDX-License-Identifier: BSD-2-Clause-Patent
// The stages of publishing: the processor information block, the processor
// record and the cache records.
#pragma once

#include "Uefi.h"

#include "Protocol/ProcessorInfo.h"
#include "SmbiosRecords.h"

// Fetches the block into ProcessorInfoBlock through the service's two-call
// exchange. A pointer the service leaves inside the driver's buffer is that
// buffer, readable to its end. On an error nothing may be published: the
// driver's buffer is released and ProcessorInfoBlock is null. The
// allocation's error, the second call's, or EFI_BAD_BUFFER_SIZE when there
// is no block or it is too short to read.
EFI_STATUS ObtainProcessorInfoBlock(PROCESSOR_INFO_PROTOCOL *ProcessorInfo);

// Builds the socket's processor record, publishes its cache records and then
// the processor record itself.
EFI_STATUS PublishSocketRecords(UINT8 SocketIndex);

// Publishes the level-1 and level-2 cache records (and in the L3 image the
// level-3 one, when the block holds it) and links them from Record, which is
// filled but not yet added.
EFI_STATUS PublishCacheRecords(SMBIOS_TYPE4_RECORD *Record);

// Executes CPUID for leaf Index, sub-leaf *Ecx. Null Eax, Ebx or Edx are
// skipped; Ecx must not be null.
VOID ReadCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
