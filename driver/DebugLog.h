// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug build's log: one short line per step, status and record, and one
// for each defined form taken on odd input, written to the I/O port that
// PROCESSOR_SMBIOS_DEBUG_PORT names (0x402: QEMU's debug console; any other
// port: a 16550 UART, polled before each byte as real hardware needs).
//
//   DEBUG_LINE("block buffer of ", LogDecimal{Size}, " bytes: ", LogStatus{Status});
//
// Without PROCESSOR_SMBIOS_DEBUG_PORT, as the release image and the host
// build are compiled, DEBUG_LINE discards its arguments unevaluated, so none
// of this reaches the image.
#pragma once

#include "StatusNames.h"
#include "Uefi.h"

#ifdef PROCESSOR_SMBIOS_DEBUG_PORT

struct LogDecimal {
  UINT64 Value;
};
struct LogHandle {
  UINT16 Value;
};
struct LogStatus {
  EFI_STATUS Value;
};

#ifdef PROCESSOR_SMBIOS_DEBUG_SINK
// The host bench's stand-in for the port, so its tests read the lines.
extern "C" VOID PROCESSOR_SMBIOS_DEBUG_SINK(UINT8 Byte);
#endif

inline VOID LogByte(UINT8 Byte) {
#ifdef PROCESSOR_SMBIOS_DEBUG_SINK
  PROCESSOR_SMBIOS_DEBUG_SINK(Byte);
#else
  constexpr UINT16 Port = PROCESSOR_SMBIOS_DEBUG_PORT;
  if constexpr (Port != 0x402) {
    // Line status register, bit 5: the transmit holding register is empty.
    UINT8 LineStatus;
    do {
      __asm__ volatile("inb %1, %0" : "=a"(LineStatus) : "Nd"(static_cast<UINT16>(Port + 5)));
    } while ((LineStatus & 0x20) == 0);
  }
  __asm__ volatile("outb %0, %1" : : "a"(Byte), "Nd"(Port));
#endif
}

inline VOID LogPart(const CHAR8 *Text) {
  while (*Text != 0) {
    LogByte(static_cast<UINT8>(*Text++));
  }
}

inline VOID LogPart(LogDecimal Number) {
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Number.Value % 10);
    Number.Value /= 10;
  } while (Number.Value != 0);
  while (Count > 0) {
    LogByte(static_cast<UINT8>(Digits[--Count]));
  }
}

inline VOID LogHex(UINT64 Value, UINTN Digits) {
  LogPart("0x");
  while (Digits-- > 0) {
    LogByte(static_cast<UINT8>("0123456789abcdef"[(Value >> (4 * Digits)) & 0xF]));
  }
}

inline VOID LogPart(LogHandle Handle) { LogHex(Handle.Value, 4); }

inline VOID LogPart(LogStatus Status) {
  if (const CHAR8 *Name = StatusName(Status.Value)) {
    LogPart(Name);
    return;
  }
  LogPart("status ");
  LogHex(Status.Value, 16);
}

template <typename... Parts> inline VOID DebugLine(Parts... Part) {
  LogPart("driver: ");
  (LogPart(Part), ...);
  LogPart("\n");
}

#define DEBUG_LINE(...) DebugLine(__VA_ARGS__)

#else

#define DEBUG_LINE(...) ((VOID)0)

#endif
