/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Guid/SmBios.h>: a platform module includes it as it
  does in an EDK II tree, for the configuration table GUIDs of the SMBIOS
  2.x and 3.x entry points. gnu-efi's <efi.h> defines both under the UEFI
  specification's names, SMBIOS_TABLE_GUID and SMBIOS3_TABLE_GUID.
**/

#ifndef PLATFORM_GNU_EFI_GUID_SMBIOS_H_
#define PLATFORM_GNU_EFI_GUID_SMBIOS_H_

#include <efi.h>

extern EFI_GUID  gEfiSmbiosTableGuid;
extern EFI_GUID  gEfiSmbios3TableGuid;

#endif
