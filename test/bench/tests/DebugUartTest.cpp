// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug build for a 16550 UART at 0x3F8, on the bench: before each byte
// the driver polls the line status until the transmitter is empty, but only
// so long, so a UART that never reads ready costs a bounded wait, not the
// boot.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FakeWorld.h"
#include "driver/DebugLog.h"

namespace {

// The UART the test plays: whether the N-th line status read (from 1) finds
// the transmitter empty.
std::function<bool(size_t Read)> Ready;
size_t Reads;
std::string Written;

}  // namespace

extern "C" UINT8 DebugPortIn(UINT16 Port) {
  EXPECT_EQ(Port, 0x3F8 + 5) << "only the line status is read";
  return Ready(++Reads) ? 0x60 : 0x00;
}
extern "C" VOID DebugPortOut(UINT16 Port, UINT8 Byte) {
  EXPECT_EQ(Port, 0x3F8);
  Written.push_back(static_cast<char>(Byte));
}

namespace {

// Runs the driver on the default world and returns what reached the UART.
std::string Load(std::function<bool(size_t)> IsReady) {
  bench::World W;
  Ready = std::move(IsReady);
  Reads = 0;
  Written.clear();
  UartGaveUp = false;
  EXPECT_EQ(W.Run(), EFI_SUCCESS);
  EXPECT_EQ(W.Records.size(), 3u) << "the log changes nothing the driver does";
  EXPECT_TRUE(W.Faults.empty());
  return Written;
}

TEST(DebugUart, WaitsForTheTransmitterBeforeEachByte) {
  // Busy for two reads out of three.
  std::string Log = Load([](size_t Read) { return Read % 3 == 0; });
  ASSERT_GE(Log.size(), 40u);
  EXPECT_EQ(Log.substr(0, 14), "driver: start\n");
  const std::string Last = "driver: entry point returns Success\n";
  EXPECT_EQ(Log.substr(Log.size() - Last.size()), Last);
  EXPECT_EQ(Reads, 3 * Log.size()) << "three reads for every byte written";
}

TEST(DebugUart, APortThatNeverReadsReadyCostsOneBoundedWait) {
  std::string Log = Load([](size_t) { return false; });
  EXPECT_EQ(Log, "") << "every byte dropped";
  // The first byte waits the whole bound; each later one reads once.
  ASSERT_GT(Reads, UART_READY_POLLS);
  const size_t Dropped = Reads - UART_READY_POLLS + 1;
  EXPECT_GT(Dropped, 400u) << "the whole log was tried";
  EXPECT_LT(Dropped, 2000u);
}

TEST(DebugUart, APortThatComesBackGetsTheRestOfTheLog) {
  // Dead for the first byte's whole wait and the next 20 bytes, then ready.
  std::string Log = Load([](size_t Read) { return Read > UART_READY_POLLS + 20; });
  std::string Whole = Load([](size_t) { return true; });
  ASSERT_GT(Whole.size(), 21u);
  EXPECT_EQ(Log, Whole.substr(21)) << "the first 21 bytes dropped, none after";
}

}  // namespace
