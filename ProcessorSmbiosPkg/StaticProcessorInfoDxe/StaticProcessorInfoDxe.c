/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  A processor information service that serves one block from a C table.

  The template for a platform's own service: copy it into the silicon code
  and fill mStaticProcessorInfoBlock from CPUID, the MSRs and the board's
  socket and cache facts instead of constants. Every value is the SMBIOS code
  the published record carries, copied unchanged by ProcessorSmbiosDxe.
**/

#include <Uefi.h>
#include <Protocol/ProcessorInfo.h>

const PROCESSOR_INFO_BLOCK  mStaticProcessorInfoBlock = {
  .Processor                    = {
    .ProcessorType              = 0x03,       // Central Processor
    .ProcessorFamily            = 0xFE,       // see ProcessorFamily2
    .ProcessorIdA               = 0x178BFBFF, // CPUID 1 EDX: the feature flags
    .ProcessorIdB               = 0x00A50F00, // CPUID 1 EAX: family 25, model 80, stepping 0
    .Voltage                    = 0x80 | 12,  // 1.2 V
    .ExternalClock              = 100,        // MHz
    .Speed                      = 2800,       // MHz, published as both maximum and current
    .CurrentSpeed               = 2800,       // not read: Speed is published for both
    .Status                     = 0x41,       // socket populated, CPU enabled
    .ProcessorUpgrade           = 0x3E,       // the board's socket
    .CoreCount                  = 4,
    .CoresEnabled               = 4,
    .ThreadCount                = 8,
    .ProcessorCharacteristics   = 0x00FC,     // 64-bit, multi-core, SMT, NX, VT, power control
    .ProcessorFamily2           = 0x006B,
    .Version                    = "Static 4-Core Processor @ 2.80GHz",
    .CoreCount2                 = 4,
    .CoresEnabled2              = 4,
    .ThreadCount2               = 8,
  },
  .L1Cache                      = {
    .CacheConfiguration         = 0x0180,     // level 1, internal, enabled, write back
    .MaximumSize                = 256,        // KiB
    .InstalledSize              = 256,
    .SupportedSramType          = 0x0002,     // Unknown
    .CurrentSramType            = 0x0002,
    .Speed                      = 0,          // unknown
    .ErrorCorrectionType        = 0x04,       // Parity
    .SystemCacheType            = 0x05,       // Unified
    .Associativity              = 0x07,       // 8-way set-associative
  },
  .L2Cache                      = {
    .CacheConfiguration         = 0x0181,     // level 2, internal, enabled, write back
    .MaximumSize                = 2048,
    .InstalledSize              = 2048,
    .SupportedSramType          = 0x0002,
    .CurrentSramType            = 0x0002,
    .Speed                      = 0,
    .ErrorCorrectionType        = 0x05,       // Single-bit ECC
    .SystemCacheType            = 0x05,
    .Associativity              = 0x08,       // 16-way set-associative
  },
};

static EFI_GUID           mProcessorInfoProtocolGuid = PROCESSOR_INFO_PROTOCOL_GUID;
static EFI_BOOT_SERVICES  *mBootServices;

/**
  The two-call exchange: a call whose *Size or *Block cannot take the block
  learns its length; a call with room gets the block copied into *Block.
  Another selector is refused.
**/
static
EFI_STATUS
EFIAPI
StaticGetInfo (
  IN     PROCESSOR_INFO_PROTOCOL  *This,
  IN     UINTN                    Selector,
  IN OUT UINTN                    *Size,
  IN OUT VOID                     **Block
  )
{
  if ((This == NULL) || (Selector != PROCESSOR_INFO_SELECTOR) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((*Size < sizeof (mStaticProcessorInfoBlock)) || (Block == NULL) || (*Block == NULL)) {
    *Size = sizeof (mStaticProcessorInfoBlock);
    return EFI_BUFFER_TOO_SMALL;
  }

  mBootServices->CopyMem (*Block, (VOID *)&mStaticProcessorInfoBlock, sizeof (mStaticProcessorInfoBlock));
  *Size = sizeof (mStaticProcessorInfoBlock);
  return EFI_SUCCESS;
}

static PROCESSOR_INFO_PROTOCOL  mStaticProcessorInfo = {
  NULL,
  StaticGetInfo
};

/**
  Installs the processor information service on a new handle.
**/
EFI_STATUS
EFIAPI
StaticProcessorInfoEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle;

  (VOID)ImageHandle;
  mBootServices = SystemTable->BootServices;
  Handle        = NULL;
  return mBootServices->InstallProtocolInterface (
                          &Handle,
                          &mProcessorInfoProtocolGuid,
                          EFI_NATIVE_INTERFACE,
                          &mStaticProcessorInfo
                          );
}
