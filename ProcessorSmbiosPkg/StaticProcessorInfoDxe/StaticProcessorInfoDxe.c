/** @file
  A processor information service that serves one block from a C table.

  The template for a platform's own service: copy it into the silicon code
  and fill gStaticProcessorInfoBlock (StaticProcessorInfoBlock.c) from CPUID,
  the MSRs and the board's socket and cache facts instead of constants. It
  serves the block with its level-3 entry, 151 bytes.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ProcessorInfo.h>

#include "StaticProcessorInfoBlock.h"

/**
  The two-call exchange: a call whose *Size or *Block cannot take the block
  learns its length; a call with room gets the block copied into *Block.
  Another selector is refused.

  @param[in]      This      The interface installed here.
  @param[in]      Selector  PROCESSOR_INFO_SELECTOR.
  @param[in, out] Size      The caller's buffer size; the block's length on return.
  @param[in, out] Block     The caller's buffer.

  @retval EFI_SUCCESS            The block is copied into *Block.
  @retval EFI_BUFFER_TOO_SMALL   *Size holds the block's length; nothing was copied.
  @retval EFI_INVALID_PARAMETER  This or Size is null, or another selector.
**/
STATIC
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

  if ((*Size < sizeof (gStaticProcessorInfoBlock)) || (Block == NULL) || (*Block == NULL)) {
    *Size = sizeof (gStaticProcessorInfoBlock);
    return EFI_BUFFER_TOO_SMALL;
  }

  gBS->CopyMem (*Block, (VOID *)&gStaticProcessorInfoBlock, sizeof (gStaticProcessorInfoBlock));
  *Size = sizeof (gStaticProcessorInfoBlock);
  return EFI_SUCCESS;
}

STATIC PROCESSOR_INFO_PROTOCOL  mStaticProcessorInfo = {
  NULL,
  StaticGetInfo
};

/**
  Installs the processor information service on a new handle.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used: gBS is the boot services table.

  @return The status of installing the protocol interface.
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
  (VOID)SystemTable;
  Handle = NULL;
  return gBS->InstallProtocolInterface (
                &Handle,
                &gProcessorInfoProtocolGuid,
                EFI_NATIVE_INTERFACE,
                &mStaticProcessorInfo
                );
}
