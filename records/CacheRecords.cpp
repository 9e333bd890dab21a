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
  VOID *Buffer = nullptr;
  EFI_STATUS Status = AllocateRecord(Length, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A pointer whose address never escapes stays in a register across the
  // firmware's calls and the record's byte stores.
  SMBIOS_TYPE7_RECORD *Record = static_cast<SMBIOS_TYPE7_RECORD *>(Buffer);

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

// The levels published, in add order: each one's name, where its entry
// lies in the block and its link in the processor record.
struct CACHE_LEVEL {
  CHAR8 Name[CACHE_NAME_LENGTH + 1];
  UINT8 Entry;
  UINT16 SMBIOS_TYPE4_RECORD::*Link;
};

static constexpr CACHE_LEVEL CacheLevels[] = {
    {"L1 CACHE", __builtin_offsetof(PROCESSOR_INFO_BLOCK, L1Cache), &SMBIOS_TYPE4_RECORD::L1CacheHandle},
    {"L2 CACHE", __builtin_offsetof(PROCESSOR_INFO_BLOCK, L2Cache), &SMBIOS_TYPE4_RECORD::L2CacheHandle},
#ifdef PROCESSOR_SMBIOS_L3
    {"L3 CACHE", __builtin_offsetof(PROCESSOR_INFO_BLOCK_L3, L3Cache), &SMBIOS_TYPE4_RECORD::L3CacheHandle},
#endif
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
    const CACHE_INFO_ENTRY *Entry =
        reinterpret_cast<const CACHE_INFO_ENTRY *>(reinterpret_cast<const UINT8 *>(ProcessorInfoBlock) + Level.Entry);
#ifdef PROCESSOR_SMBIOS_L3
    // The level-3 entry is optional: a block may end before all of it, and
    // an entry of no size says there is no such cache. Its link then stays
    // 0xFFFF.
    if (Level.Entry >= sizeof(PROCESSOR_INFO_BLOCK) &&
        (ProcessorInfoBlockSize < Level.Entry + sizeof(CACHE_INFO_ENTRY) ||
         (Entry->MaximumSize == 0 && Entry->InstalledSize == 0))) {
      DEBUG_LINE("no level-3 cache in the block: no L3 record");
      continue;
    }
#endif
    UINT16 Handle = 0;
    EFI_STATUS Status = PublishCacheRecord(Entry, Level.Name, CACHE_NAME_LENGTH, &Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Record->*Level.Link = Handle;
  }
  return EFI_SUCCESS;
}
