/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  Compiled as strict C11 against gnu-efi's headers, for the EFI target and
  for the host: the package headers must take any C compiler a platform uses,
  their layout assertions included. Each header stands alone after <efi.h>.
**/

#include <efi.h>
#include HEADER_FIRST
#include HEADER_SECOND

EFI_GUID  gProcessorInfoProtocolGuid       = PROCESSOR_INFO_PROTOCOL_GUID;
EFI_GUID  gPlatformSmbiosTableProtocolGuid = PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID;

PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (PROCESSOR_INFO_BLOCK) == 137, "the block as the driver reads it");
PROCESSOR_SMBIOS_STATIC_ASSERT (PROCESSOR_VERSION_MAX_LENGTH == 76, "the longest version text");
PROCESSOR_SMBIOS_STATIC_ASSERT (sizeof (PLATFORM_SMBIOS_TABLE_PROTOCOL) == 6 * 8, "six 8-byte entries");
