// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "StringSet.h"

#include "driver/Driver.h"

EFI_STATUS AllocateRecord(UINT16 Length, VOID **Record) {
  EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, Length, Record);
  if (!EFI_ERROR(Status)) {
    BootServices->SetMem(*Record, Length, 0);
  }
  return Status;
}

SMBIOS_STRING_SET SmbiosStringSet(VOID *Record, UINTN FormattedLength, UINTN RecordLength) {
  UINT8 *Bytes = static_cast<UINT8 *>(Record);
  return SMBIOS_STRING_SET{Bytes + FormattedLength, Bytes + RecordLength, 0};
}

UINT8 SmbiosAppendString(SMBIOS_STRING_SET *Set, const CHAR8 *Text, UINTN Length) {
  // Keep room for this string's NUL and the one that ends the set.
  UINTN Room = static_cast<UINTN>(Set->End - Set->Next);
  if (Length == 0 || Room < Length + 2 || Set->Count == 0xFF) {
    return 0;
  }
  BootServices->CopyMem(Set->Next, Text, Length);
  Set->Next += Length + 1;
  return ++Set->Count;
}
