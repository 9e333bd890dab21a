// SPDX-License-Identifier: BSD-2-Clause-Patent
// Booted as \EFI\BOOT\BOOTX64.EFI from the test disk ahead of a real kernel:
// loads and starts the platform and the driver from the disk's root when the
// disk holds them (it does not when the firmware already carries the driver),
// carries the firmware's SMBIOS table out over the debug channel as it stands
// before the hand-over, and starts the kernel's EFI stub, \vmlinuz, with its
// command line in the load options. The kernel reads \initrd.img from this
// same disk, the one it was loaded from.
#include "BootSteps.h"
#include "DebugPort.h"

// panic=-1 with QEMU's -no-reboot ends the machine if init fails.
static constexpr CHAR8 KERNEL_COMMAND_LINE[] =
    "console=ttyS0 efi=debug initrd=\\initrd.img rdinit=/init panic=-1 quiet";

static VOID StartKernel(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device) {
  EFI_HANDLE Kernel = LoadFromDisk(Self, Device, "\\vmlinuz");
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  CHAR16 *Options = nullptr;
  if (Kernel == nullptr ||
      EFI_ERROR(HandleProtocol(Bs, Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&Loaded))) ||
      EFI_ERROR(Bs->AllocatePool(EfiLoaderData, sizeof(KERNEL_COMMAND_LINE) * sizeof(CHAR16),
                                 reinterpret_cast<VOID **>(&Options)))) {
    Say("boot: no kernel to start\n");
    return;
  }
  // The stub takes its command line as UCS-2 load options.
  for (UINTN Index = 0; Index < sizeof(KERNEL_COMMAND_LINE); Index++) {
    Options[Index] = static_cast<UINT8>(KERNEL_COMMAND_LINE[Index]);
  }
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = sizeof(KERNEL_COMMAND_LINE) * sizeof(CHAR16);
  Say("boot: starting \\vmlinuz ");
  Say(KERNEL_COMMAND_LINE);
  Say("\n");
  // Returns only if the kernel gives up before leaving boot services.
  EFI_STATUS Status = StartImage(Bs, Kernel);
  Say("boot: the kernel returned: ");
  SayStatus(Status);
  Say("\n");
}

extern "C" EFI_STATUS EFIAPI OsBootEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootBegin(SystemTable);
  EFI_DEVICE_PATH_PROTOCOL *Device = BootDisk(ImageHandle);
  if (Device != nullptr) {
    // The platform's services first: the driver looks them up at load.
    LoadAndStart(ImageHandle, Device, "\\Platform.efi");
    LoadAndStart(ImageHandle, Device, "\\ProcessorSmbiosDxe.efi");
  }
  DumpSmbios();
  if (Device != nullptr) {
    StartKernel(ImageHandle, Device);
  }
  ShutDown();
  return EFI_SUCCESS;
}
