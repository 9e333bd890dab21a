// SPDX-License-Identifier: BSD-2-Clause-Patent
// Booted as \EFI\BOOT\BOOTX64.EFI from the test disk: loads and starts the
// platform (one image, or two) and the driver from the disk's root as a
// platform would (each only when present, so the disk's contents choose what
// runs), has the DXE dispatcher start the drivers in flash that they made
// ready, reports what CPUID says, carries the firmware's SMBIOS entry point
// and table out over the debug channel, and shuts the machine down.
#include "BootSteps.h"
#include "DebugPort.h"

static VOID ReportVendor(UINT32 Leaf) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf), "c"(0));
  const UINT32 Registers[] = {Ebx, Edx, Ecx};
  DebugText("boot: cpuid ");
  DebugHex(Leaf, 8);
  DebugText(" vendor ");
  for (UINT32 Register : Registers) {
    DebugHex(Register & 0xFF, 2);
    DebugHex(Register >> 8 & 0xFF, 2);
    DebugHex(Register >> 16 & 0xFF, 2);
    DebugHex(Register >> 24, 2);
  }
  DebugText("\n");
}

// Where runtime-services data lives now, so the host can tell what became of
// memory the platform saw handed to it.
static VOID ReportRuntimeData() {
  UINTN Size = 0, MapKey = 0, DescriptorSize = 0;
  GetMemoryMap(Bs, &Size, nullptr, &MapKey, &DescriptorSize);
  // Room for the descriptors this allocation itself may add.
  Size += 4 * DescriptorSize;
  UINT8 *Map = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&Map)))) {
    return;
  }
  if (!EFI_ERROR(GetMemoryMap(Bs, &Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey,
                              &DescriptorSize))) {
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
      if (Descriptor->Type == EfiRuntimeServicesData) {
        DebugText("boot: runtime-services data 0x");
        DebugHex(Descriptor->PhysicalStart, 16);
        DebugText(" pages ");
        DebugDecimal(Descriptor->NumberOfPages);
        DebugText("\n");
      }
    }
  }
  Bs->FreePool(Map);
}

extern "C" EFI_STATUS EFIAPI RunnerEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootBegin(SystemTable);
  if (EFI_DEVICE_PATH_PROTOCOL *Device = BootDisk(ImageHandle)) {
    // The platform's services first: the driver looks them up at load.
    LoadAndStart(ImageHandle, Device, "\\Platform.efi");
    // A platform whose two services come as two drivers has the second here.
    LoadAndStart(ImageHandle, Device, "\\PlatformInfo.efi");
    LoadAndStart(ImageHandle, Device, "\\ProcessorSmbiosDxe.efi");
    DispatchWaitingDrivers();
  }
  ReportVendor(0x80000000);
  ReportVendor(0);
  ReportRuntimeData();
  DumpSmbios();

  ShutDown();
  return EFI_SUCCESS;
}
