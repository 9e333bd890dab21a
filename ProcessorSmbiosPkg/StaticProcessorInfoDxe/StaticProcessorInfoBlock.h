/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The block StaticProcessorInfoDxe serves: the example processor, defined
  once in StaticProcessorInfoBlock.c.

  Include <Uefi.h> first.
**/

#ifndef STATIC_PROCESSOR_INFO_BLOCK_H_
#define STATIC_PROCESSOR_INFO_BLOCK_H_

#include <Protocol/ProcessorInfo.h>

///
/// The block with its level-3 entry, 151 bytes.
///
extern const PROCESSOR_INFO_BLOCK_L3  gStaticProcessorInfoBlock;

#endif
