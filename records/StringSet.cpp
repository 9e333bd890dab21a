// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "StringSet.h"

#include "driver/DebugLog.h"
#include "driver/Driver.h"

// Allocates zero-filled record buffers and packs strings in behind the formatted area, with a
// cursor carrying the next free byte and the count from one append to the next.
EFI_STATUS AllocateRecord(UINT16 Length, VOID **Record) {
  EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, Length, Record);
  if (!EFI_ERROR(Status)) {
    BootServices->SetMem(*Record, Length, 0);
  } else {
    DEBUG_LINE("allocation failure: record of ", LogDecimal{Length}, " bytes: ", LogStatus{Status});
  }
  return Status;
}

SMBIOS_STRING_SET SmbiosStringSet(VOID *Record, UINTN FormattedLength) {
  return SMBIOS_STRING_SET{static_cast<UINT8 *>(Record) + FormattedLength, 0};
}

UINT8 SmbiosAppendString(SMBIOS_STRING_SET *Set, const CHAR8 *Text, UINTN Length) {
  if (Length == 0) {
    return 0;
  }
  BootServices->CopyMem(Set->Next, Text, Length);
  // The extra byte steps over a NUL the zero fill left: three characters advance Next by four.
  Set->Next += Length + 1;
  return ++Set->Count;
}
