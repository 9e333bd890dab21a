// SPDX-License-Identifier: BSD-2-Clause-Patent
// The names the firmware's own messages give the statuses our images meet,
// in one place: the driver's debug log, the test platform's log and the
// capture app spell a status alike, and host-side checks match one spelling.
#pragma once

#include "Uefi.h"

// Null for a status not named here; callers then show its value. A switch
// rather than an array of pointers, so a debug image carries no relocations
// for it.
inline const CHAR8 *StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS: return "Success";
  case EFI_ERROR_BIT | 2: return "Invalid Parameter";
  case EFI_ERROR_BIT | 3: return "Unsupported";
  case EFI_ERROR_BIT | 4: return "Bad Buffer Size";
  case EFI_ERROR_BIT | 5: return "Buffer Too Small";
  case EFI_ERROR_BIT | 7: return "Device Error";
  case EFI_ERROR_BIT | 9: return "Out of Resources";
  case EFI_ERROR_BIT | 14: return "Not Found";
  case EFI_ERROR_BIT | 15: return "Access Denied";
  case EFI_ERROR_BIT | 20: return "Already started";
  case EFI_ERROR_BIT | 26: return "Security Violation";
  default: return nullptr;
  }
}
