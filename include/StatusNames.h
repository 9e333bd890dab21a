// SPDX-License-Identifier: BSD-2-Clause-Patent
// The names the firmware's own messages give the statuses our images meet,
// in one table: the driver's debug log, the test platform's log and the
// capture app spell a status alike, and host-side checks match one spelling.
#pragma once

#include "Uefi.h"

struct STATUS_NAME {
  EFI_STATUS Status;
  const CHAR8 *Name;
};

inline constexpr STATUS_NAME STATUS_NAMES[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_ERROR_BIT | 2, "Invalid Parameter"},
    {EFI_ERROR_BIT | 3, "Unsupported"},
    {EFI_ERROR_BIT | 4, "Bad Buffer Size"},
    {EFI_ERROR_BIT | 5, "Buffer Too Small"},
    {EFI_ERROR_BIT | 7, "Device Error"},
    {EFI_ERROR_BIT | 9, "Out of Resources"},
    {EFI_ERROR_BIT | 14, "Not Found"},
    {EFI_ERROR_BIT | 15, "Access Denied"},
    {EFI_ERROR_BIT | 20, "Already started"},
    {EFI_ERROR_BIT | 26, "Security Violation"},
};

// Null for a status the table does not name; callers then show its value.
inline const CHAR8 *StatusName(EFI_STATUS Status) {
  for (const STATUS_NAME &Entry : STATUS_NAMES) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  return nullptr;
}
