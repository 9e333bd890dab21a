// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Records.h"
#include "StringSet.h"
#include "driver/Driver.h"

static constexpr CHAR8 L1CacheName[] = "L1 CACHE";
static constexpr CHAR8 L2CacheName[] = "L2 CACHE";

static VOID FillCacheRecordFields(SMBIOS_TYPE7_RECORD *Record, const CACHE_INFO_ENTRY *Entry) {
  Record->CacheConfiguration = Entry->CacheConfiguration;
  Record->MaximumCacheSize = Entry->MaximumSize;
  Record->InstalledSize = Entry->InstalledSize;
  Record->SupportedSramType = Entry->SupportedSramType;
  Record->CurrentSramType = Entry->CurrentSramType;
  Record->CacheSpeed = Entry->Speed;
  Record->ErrorCorrectionType = Entry->ErrorCorrectionType;
  Record->SystemCacheType = Entry->SystemCacheType;
  Record->Associativity = Entry->Associativity;
}

// Adds one cache record under a handle reserved for it, so the processor
// record can name it before either is in the table.
static EFI_STATUS PublishCacheRecord(const CACHE_INFO_ENTRY *Entry, const CHAR8 *Name, UINTN NameLength,
                                     UINT16 *Handle) {
  UINT16 Length = SmbiosRecordLength(sizeof(SMBIOS_TYPE7_RECORD), SmbiosStringSpace(NameLength));
  SMBIOS_TYPE7_RECORD *Record = nullptr;
  EFI_STATUS Status = AllocateRecord(Length, reinterpret_cast<VOID **>(&Record));
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Reserved only now that the record exists, so no handle is left dangling
  // by a failed allocation.
  *Handle = SmbiosTable->ReserveHandle();

  SMBIOS_STRING_SET Set = SmbiosStringSet(Record, sizeof(SMBIOS_TYPE7_RECORD), Length);
  Record->SocketDesignation = SmbiosAppendString(&Set, Name, NameLength);
  FillCacheRecordFields(Record, Entry);
  Record->Hdr.Type = SMBIOS_TYPE_CACHE_INFORMATION;
  Record->Hdr.Length = sizeof(SMBIOS_TYPE7_RECORD);
  Record->Hdr.Handle = *Handle;

  SmbiosTable->AddRecordWithHandle(*Handle, Record, Length);
  BootServices->FreePool(Record);
  return EFI_SUCCESS;
}

EFI_STATUS PublishCacheRecords(SMBIOS_TYPE4_RECORD *Record) {
  UINT16 Handle = 0;
  EFI_STATUS Status =
      PublishCacheRecord(&ProcessorInfoBlock->L1Cache, L1CacheName, sizeof(L1CacheName) - 1, &Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->L1CacheHandle = Handle;

  Status = PublishCacheRecord(&ProcessorInfoBlock->L2Cache, L2CacheName, sizeof(L2CacheName) - 1, &Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->L2CacheHandle = Handle;
  return EFI_SUCCESS;
}
