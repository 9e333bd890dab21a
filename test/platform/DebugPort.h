// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug channel: bytes written to I/O port 0x402, which QEMU's debug
// console device keeps in a host file. Everything the host checks travels here,
// apart from the console, so it works before a console exists and under any
// boot path.
#pragma once

#include "Uefi.h"

constexpr UINT16 DEBUG_PORT = 0x402;

inline VOID DebugByte(UINT8 Byte) { __asm__ volatile("outb %0, %1" : : "a"(Byte), "Nd"(DEBUG_PORT)); }

inline VOID DebugText(const CHAR8 *Text) {
  while (*Text != 0) {
    DebugByte(static_cast<UINT8>(*Text++));
  }
}

inline VOID DebugHex(UINT64 Value, UINTN Digits) {
  static constexpr CHAR8 HexDigits[] = "0123456789abcdef";
  while (Digits-- > 0) {
    DebugByte(static_cast<UINT8>(HexDigits[(Value >> (4 * Digits)) & 0xF]));
  }
}

inline VOID DebugDecimal(UINT64 Value) {
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    DebugByte(static_cast<UINT8>(Digits[--Count]));
  }
}

// The names the firmware's own messages use, so host-side checks read alike.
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

inline VOID DebugStatus(EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    DebugText(Name);
  } else {
    DebugText("status 0x");
    DebugHex(Status, 16);
  }
}
