/** @file
  The example processor: the block StaticProcessorInfoDxe serves.

  The project's test platform serves it too. Fill it from CPUID, the MSRs and
  the board's socket and cache facts instead of constants. Every value is the
  SMBIOS code the published record carries, copied unchanged by
  ProcessorSmbiosDxe.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Uefi.h>
#include "StaticProcessorInfoBlock.h"

CONST PROCESSOR_INFO_BLOCK_L3  gStaticProcessorInfoBlock = {
  .Info                         = {
    .Processor                  = {
      .ProcessorType            = 0x03,           // Central Processor
      .ProcessorFamily          = 0xFE,           // see ProcessorFamily2
      .ProcessorIdA             = 0x178BFBFF,     // CPUID 1 EDX: the feature flags
      .ProcessorIdB             = 0x00A20F10,     // CPUID 1 EAX: family 25, model 33, stepping 0
      .Voltage                  = 0x80 | 11,      // 1.1 V
      .ExternalClock            = 100,            // MHz
      .Speed                    = 3200,           // MHz, published as both maximum and current
      .CurrentSpeed             = 3200,           // not read: Speed is published for both
      .Status                   = 0x41,           // socket populated, CPU enabled
      .ProcessorUpgrade         = 0x31,           // Socket AM4
      .CoreCount                = 8,
      .CoresEnabled             = 8,
      .ThreadCount              = 16,
      .ProcessorCharacteristics = 0x00FC,         // 64-bit, multi-core, SMT, NX, VT, power control
      .ProcessorFamily2         = 0x006B,         // Zen
      .Version                  = "Example 8-Core Processor @ 3.20GHz",
      .CoreCount2               = 8,
      .CoresEnabled2            = 8,
      .ThreadCount2             = 16,
    },
    .L1Cache                    = {
      .CacheConfiguration  = 0x0180,              // level 1, internal, enabled, write back
      .MaximumSize         = 512,                 // KiB
      .InstalledSize       = 512,
      .SupportedSramType   = 0x0002,              // Unknown
      .CurrentSramType     = 0x0002,
      .Speed               = 0,                   // unknown
      .ErrorCorrectionType = 0x04,                // Parity
      .SystemCacheType     = 0x05,                // Unified
      .Associativity       = 0x07,                // 8-way set-associative
    },
    .L2Cache                    = {
      .CacheConfiguration  = 0x0181,              // level 2, internal, enabled, write back
      .MaximumSize         = 4096,
      .InstalledSize       = 4096,
      .SupportedSramType   = 0x0002,
      .CurrentSramType     = 0x0002,
      .Speed               = 0,
      .ErrorCorrectionType = 0x05,                // Single-bit ECC
      .SystemCacheType     = 0x05,
      .Associativity       = 0x07,
    },
  },
  .L3Cache                      = {
    .CacheConfiguration  = 0x0182,                // level 3, internal, enabled, write back
    .MaximumSize         = 0x8000 | 512,          // 64 KiB granules: 32 MiB
    .InstalledSize       = 0x8000 | 512,
    .SupportedSramType   = 0x0002,
    .CurrentSramType     = 0x0002,
    .Speed               = 0,
    .ErrorCorrectionType = 0x06,                  // Multi-bit ECC
    .SystemCacheType     = 0x05,
    .Associativity       = 0x08,                  // 16-way set-associative
  },
};
