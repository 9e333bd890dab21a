/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  A module that uses every EDK II name the gnu-efi shim gives (platform/GnuEfi),
  built and linked as the platform modules are: the shim must take strict C11
  at -Werror, and its entry point must reach the module's with gBS and gST set.
**/

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ProcessorInfo.h>
#include <Protocol/Smbios.h>

typedef struct {
  UINT8     Type;
  UINT32    Value;
} SHIM_CHECK_RECORD;

STATIC_ASSERT (OFFSET_OF (SHIM_CHECK_RECORD, Value) == 4, "OFFSET_OF as Base.h has it");
STATIC_ASSERT (sizeof (UINTN) == 8, "X64");

STATIC CONST UINT32  mLeaf = 0;

/**
  Reads CPUID leaf 0 and looks up the SMBIOS protocol, through the shim's names.

  @param[in] ImageHandle  The image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS            gBS and gST were set before this ran.
  @retval EFI_INVALID_PARAMETER  They were not.
**/
EFI_STATUS
EFIAPI
ShimCheckEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINT32  MaxLeaf;
  VOID    *Smbios;

  AsmCpuidEx (mLeaf, 0, &MaxLeaf, NULL, NULL, NULL);
  DEBUG ((DEBUG_INFO, "%a: CPUID leaf 0 says %u\n", __func__, MaxLeaf));
  if ((gST != SystemTable) || (gBS != SystemTable->BootServices) || (gImageHandle != ImageHandle)) {
    return EFI_INVALID_PARAMETER;
  }

  return gBS->LocateProtocol (&gEfiSmbiosProtocolGuid, NULL, &Smbios);
}
