/** @file
  The block StaticProcessorInfoDxe serves.

  The example processor, defined once in StaticProcessorInfoBlock.c. Include
  <Uefi.h> first.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef STATIC_PROCESSOR_INFO_BLOCK_H_
#define STATIC_PROCESSOR_INFO_BLOCK_H_

#include <Protocol/ProcessorInfo.h>

///
/// The block with its level-3 entry, 151 bytes.
///
extern CONST PROCESSOR_INFO_BLOCK_L3  gStaticProcessorInfoBlock;

#endif
