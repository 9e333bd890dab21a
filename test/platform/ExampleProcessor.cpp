// SPDX-License-Identifier: BSD-2-Clause-Patent
// The processor the test platform describes to the driver: the package's
// example block, which StaticProcessorInfoDxe serves too. Change a field in
// ProcessorSmbiosPkg/StaticProcessorInfoDxe/StaticProcessorInfoBlock.c and run
// tools/run again to see it in the firmware's SMBIOS table.
#include "TestPlatform.h"

// The block's header is EDK II code: CONST is Base.h's, which the driver's
// <Uefi.h> does not define.
#ifndef CONST
#define CONST const
#endif
extern "C" {
#include "StaticProcessorInfoBlock.h"
}

const PLATFORM_PROCESSOR_BLOCK &ExampleProcessor = gStaticProcessorInfoBlock;
