/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The gnu-efi build's <Protocol/Smbios.h>: a platform module includes it as
  it does in an EDK II tree, where MdePkg declares EFI_SMBIOS_PROTOCOL. gnu-efi
  declares none; the kit's one declaration is the table adapter's.
**/

#ifndef PLATFORM_GNU_EFI_PROTOCOL_SMBIOS_H_
#define PLATFORM_GNU_EFI_PROTOCOL_SMBIOS_H_

#include "../../SmbiosTableAdapterDxe/SmbiosTableAdapter.h"

#endif
