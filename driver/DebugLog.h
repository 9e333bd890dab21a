// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug build's log: one short line per step, status and record, and one
// for each defined form taken on odd input, written to the I/O port that
// PROCESSOR_SMBIOS_DEBUG_PORT names (0x402: QEMU's debug console; any other
// port: a 16550 UART, polled before each byte as real hardware needs, for a
// bounded number of polls).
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

#ifdef PROCESSOR_SMBIOS_DEBUG_HOST_IO
// The host bench's stand-ins for the port instructions, so its tests read the
// lines and play the UART.
extern "C" UINT8 DebugPortIn(UINT16 Port);
extern "C" VOID DebugPortOut(UINT16 Port, UINT8 Byte);
#else
inline UINT8 DebugPortIn(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline VOID DebugPortOut(UINT16 Port, UINT8 Byte) { __asm__ volatile("outb %0, %1" : : "a"(Byte), "Nd"(Port)); }
#endif

// Line status register, bit 5: the transmit holding register is empty.
constexpr UINT16 UART_LINE_STATUS = 5;
constexpr UINT8 UART_TRANSMIT_EMPTY = 0x20;
// About a tenth of a second of polls on a legacy UART, a hundred times a
// byte's time at 9600 baud.
constexpr UINT32 UART_READY_POLLS = 100000;
// Set when a wait ran out: a UART that never reads ready costs that wait
// once, not once a byte, until it reads ready again.
inline bool UartGaveUp;

inline VOID LogByte(UINT8 Byte) {
  constexpr UINT16 Port = PROCESSOR_SMBIOS_DEBUG_PORT;
  if constexpr (Port != 0x402) {
    // Bounded, so a port that never reads ready cannot hang the boot; the
    // byte is dropped instead.
    UINT32 Polls = UartGaveUp ? 1 : UART_READY_POLLS;
    while ((DebugPortIn(Port + UART_LINE_STATUS) & UART_TRANSMIT_EMPTY) == 0) {
      if (--Polls == 0) {
        UartGaveUp = true;
        return;
      }
    }
    UartGaveUp = false;
  }
  DebugPortOut(Port, Byte);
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
