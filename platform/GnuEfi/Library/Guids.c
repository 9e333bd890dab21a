/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's definitions of the GUIDs by the names EDK II's AutoGen
  defines from the .dec files (MdePkg.dec's and ProcessorSmbiosPkg.dec's),
  each from its header's macro. The link keeps those a module uses.
**/

#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Guid/SmBios.h>
#include <Protocol/MpService.h>
#include <Protocol/Smbios.h>
#include <Protocol/ProcessorInfo.h>
#include <Protocol/PlatformSmbiosTable.h>

EFI_GUID  gEfiSmbiosProtocolGuid                  = EFI_SMBIOS_PROTOCOL_GUID;
EFI_GUID  gEfiMpServiceProtocolGuid               = EFI_MP_SERVICES_PROTOCOL_GUID;
EFI_GUID  gEfiSmbiosTableGuid                     = SMBIOS_TABLE_GUID;
EFI_GUID  gEfiSmbios3TableGuid                    = SMBIOS3_TABLE_GUID;
EFI_GUID  gEfiEventReadyToBootGuid                = EFI_EVENT_GROUP_READY_TO_BOOT;
EFI_GUID  gProcessorInfoProtocolGuid              = PROCESSOR_INFO_PROTOCOL_GUID;
EFI_GUID  gPlatformSmbiosTableProtocolGuid        = PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID;
EFI_GUID  gPlatformSmbiosProcessorRecordAddedGuid = PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID;
