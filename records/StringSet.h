// SPDX-License-Identifier: BSD-2-Clause-Patent
// The one way records here get their buffers and write their string sets.
#pragma once

#include "Uefi.h"

// Bytes a string of Length characters takes in a string set; an empty string
// is never written.
inline constexpr UINTN SmbiosStringSpace(UINTN Length) { return Length == 0 ? 0 : Length + 1; }

// A record's whole length: the formatted area, its strings, and the final
// NUL (a set without strings is a double NUL).
inline constexpr UINT16 SmbiosRecordLength(UINTN FormattedLength, UINTN StringSpace) {
  return static_cast<UINT16>(FormattedLength + StringSpace + (StringSpace == 0 ? 2 : 1));
}

// A record buffer of Length bytes of boot-services pool, zero-filled: the NUL
// after each string and the one ending the set come from the fill.
EFI_STATUS AllocateRecord(UINT16 Length, VOID **Record);

struct SMBIOS_STRING_SET {
  UINT8 *Next;
  UINT8 Count;
};

// Starts the string set after a formatted area of FormattedLength bytes in a
// zero-filled record whose length SmbiosRecordLength gave from the space of
// every string that will be appended, so each one fits.
SMBIOS_STRING_SET SmbiosStringSet(VOID *Record, UINTN FormattedLength);

// Appends Length bytes of Text and returns the string's number, or 0 when
// there is nothing to write. The NUL after each string and the one ending
// the set come from the record's zero fill.
UINT8 SmbiosAppendString(SMBIOS_STRING_SET *Set, const CHAR8 *Text, UINTN Length);
