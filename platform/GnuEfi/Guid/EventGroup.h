/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Guid/EventGroup.h>: a platform module includes it as
  it does in an EDK II tree, for the UEFI specification's event group GUIDs,
  which gnu-efi does not define.
**/

#ifndef PLATFORM_GNU_EFI_GUID_EVENT_GROUP_H_
#define PLATFORM_GNU_EFI_GUID_EVENT_GROUP_H_

#include <efi.h>

///
/// Signalled by the boot manager before it starts a boot option.
///
#define EFI_EVENT_GROUP_READY_TO_BOOT \
  { 0x7ce88fb3, 0x4bd7, 0x4679, { 0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b } }

extern EFI_GUID  gEfiEventReadyToBootGuid;

#endif
