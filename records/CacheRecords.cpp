// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Records.h"
#include "StringSet.h"
#include "driver/DebugLog.h"
#include "driver/Driver.h"

// "L1 CACHE" and "L2 CACHE".
static constexpr UINTN CACHE_NAME_LENGTH = 8;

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

  SMBIOS_STRING_SET Set = SmbiosStringSet(Record, sizeof(SMBIOS_TYPE7_RECORD));
  Record->SocketDesignation = SmbiosAppendString(&Set, Name, NameLength);
  FillCacheRecordFields(Record, Entry);
  Record->Hdr.Type = SMBIOS_TYPE_CACHE_INFORMATION;
  Record->Hdr.Length = sizeof(SMBIOS_TYPE7_RECORD);
  Record->Hdr.Handle = *Handle;

  EFI_STATUS Added = SmbiosTable->AddRecordWithHandle(*Handle, Record, Length);
  DEBUG_LINE("added type 7 handle ", LogHandle{*Handle}, " length ", LogDecimal{Length}, ": ", LogStatus{Added});
  // A refused record is not in the table, and its handle may be another
  // producer's by now: the processor record must not link it.
  if (EFI_ERROR(Added)) {
    *Handle = SMBIOS_HANDLE_NONE;
  }
  BootServices->FreePool(Record);
  return EFI_SUCCESS;
}

// The levels published, in add order: each one's name, its entry in the
// block and its link in the processor record.
struct CACHE_LEVEL {
  CHAR8 Name[CACHE_NAME_LENGTH + 1];
  CACHE_INFO_ENTRY PROCESSOR_INFO_BLOCK::*Entry;
  UINT16 SMBIOS_TYPE4_RECORD::*Link;
};

static constexpr CACHE_LEVEL CacheLevels[] = {
    {"L1 CACHE", &PROCESSOR_INFO_BLOCK::L1Cache, &SMBIOS_TYPE4_RECORD::L1CacheHandle},
    {"L2 CACHE", &PROCESSOR_INFO_BLOCK::L2Cache, &SMBIOS_TYPE4_RECORD::L2CacheHandle},
};

// A shorter name would leave a NUL inside the string written.
static constexpr bool NamesFillTheirArea() {
  for (const CACHE_LEVEL &Level : CacheLevels) {
    for (UINTN Index = 0; Index < CACHE_NAME_LENGTH; Index++) {
      if (Level.Name[Index] == 0) {
        return false;
      }
    }
  }
  return true;
}
static_assert(NamesFillTheirArea(), "every level's name is CACHE_NAME_LENGTH characters");

EFI_STATUS PublishCacheRecords(SMBIOS_TYPE4_RECORD *Record) {
  for (const CACHE_LEVEL &Level : CacheLevels) {
    UINT16 Handle = 0;
    EFI_STATUS Status =
        PublishCacheRecord(&(ProcessorInfoBlock->*Level.Entry), Level.Name, CACHE_NAME_LENGTH, &Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Record->*Level.Link = Handle;
  }
  return EFI_SUCCESS;
}
