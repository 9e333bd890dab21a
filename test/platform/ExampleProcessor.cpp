// SPDX-License-Identifier: BSD-2-Clause-Patent
// The processor the test platform describes to the driver: the package's
// example block, which StaticProcessorInfoDxe serves too. Change a field in
// ProcessorSmbiosPkg/StaticProcessorInfoDxe/StaticProcessorInfoBlock.c and run
// tools/run again to see it in the firmware's SMBIOS table.
#include "TestPlatform.h"

extern "C" {
#include "StaticProcessorInfoBlock.h"
}

const PLATFORM_PROCESSOR_BLOCK &ExampleProcessor = gStaticProcessorInfoBlock;
