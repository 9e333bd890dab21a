// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug channel: bytes written to I/O port 0x402, which QEMU's debug
// console device keeps in a host file. Everything the host checks travels here,
// apart from the console, so it works before a console exists and under any
// boot path.
#pragma once

#include "StatusNames.h"
#include "UefiApplication.h"

constexpr UINT16 DEBUG_PORT = 0x402;

// When set, each line also goes to this console once complete. The host then
// finds the line on the serial port too, in order with what else arrives
// there (a debug image of the driver logging on the UART, an application's
// output), and can merge the two streams as they were written.
inline EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *DebugConsole;
inline CHAR8 DebugConsoleLine[160];
inline UINTN DebugConsoleLength;

inline VOID DebugByte(UINT8 Byte) {
  __asm__ volatile("outb %0, %1" : : "a"(Byte), "Nd"(DEBUG_PORT));
  if (DebugConsole == nullptr) {
    return;
  }
  // A longer line is cut on the console only; the debug port has it whole.
  if (Byte != '\n' && DebugConsoleLength + 2 < sizeof(DebugConsoleLine)) {
    DebugConsoleLine[DebugConsoleLength++] = static_cast<CHAR8>(Byte);
  } else if (Byte == '\n') {
    DebugConsoleLine[DebugConsoleLength++] = '\n';
    DebugConsoleLine[DebugConsoleLength] = 0;
    DebugConsoleLength = 0;
    OutputText(DebugConsole, DebugConsoleLine);
  }
}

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

inline VOID DebugStatus(EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    DebugText(Name);
  } else {
    DebugText("status 0x");
    DebugHex(Status, 16);
  }
}
