// SPDX-License-Identifier: BSD-2-Clause-Patent
// The stages of publishing: the processor information block, the processor
// record and the cache records.
#pragma once

#include "ProcessorInfo.h"
#include "SmbiosRecords.h"
#include "Uefi.h"

// Fetches the block into ProcessorInfoBlock through the service's two-call
// exchange. EFI_BAD_BUFFER_SIZE when the block is too short to read.
EFI_STATUS ObtainProcessorInfoBlock(PROCESSOR_INFO_PROTOCOL *ProcessorInfo);

// Builds the socket's processor record, publishes its cache records and then
// the processor record itself.
EFI_STATUS PublishSocketRecords(UINT8 SocketIndex);

// Publishes the level-1 and level-2 cache records and links them from Record,
// which is filled but not yet added.
EFI_STATUS PublishCacheRecords(SMBIOS_TYPE4_RECORD *Record);

// The processor record's strings, gathered before the record is sized.
struct PROCESSOR_STRINGS {
  CHAR8 SocketDesignation[2];
  CHAR8 VendorScratch[13];  // the vendor, NUL-terminated
  UINTN VendorLength;
  const CHAR8 *Version;
  UINTN VersionLength;
};

VOID GatherProcessorStrings(UINT8 SocketIndex, PROCESSOR_STRINGS *Strings);
UINT16 ProcessorRecordLength(const PROCESSOR_STRINGS *Strings);

// Writes Type, Length, the string fields, the string set and the three cache
// links of a zero-filled record of RecordLength bytes.
VOID FillProcessorRecordStrings(SMBIOS_TYPE4_RECORD *Record, UINT16 RecordLength,
                                const PROCESSOR_STRINGS *Strings);

// Executes CPUID for leaf Index, sub-leaf *Ecx. Null Eax, Ebx or Edx are
// skipped; Ecx must not be null.
VOID ReadCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
