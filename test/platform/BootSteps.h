// SPDX-License-Identifier: BSD-2-Clause-Patent
// The steps the first-stage applications booted from the test disk share:
// console and debug-port messages, loading images from the boot disk, and
// carrying the firmware's SMBIOS table out over the debug channel.
#pragma once

#include "PlatformUefi.h"

extern EFI_SYSTEM_TABLE *St;
extern EFI_BOOT_SERVICES *Bs;

VOID BootBegin(EFI_SYSTEM_TABLE *SystemTable);

// On the debug channel and the console alike.
VOID Say(const CHAR8 *Text);
VOID SayStatus(EFI_STATUS Status);

// The device path of the disk the image was loaded from, or null (said so).
EFI_DEVICE_PATH_PROTOCOL *BootDisk(EFI_HANDLE ImageHandle);

// The device's path, a file path node for Name, and the end node; pool
// memory the caller frees.
EFI_DEVICE_PATH_PROTOCOL *FileOnDevice(EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name);

// Loads Name from the disk; a file that is not there is no error and no
// message. Returns the image handle, or null.
EFI_HANDLE LoadFromDisk(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name);

// Loads and starts Name when the disk holds it.
VOID LoadAndStart(EFI_HANDLE Self, EFI_DEVICE_PATH_PROTOCOL *Device, const CHAR8 *Name);

// Starts Image, loaded from Name, and says with what status.
VOID StartLoaded(EFI_HANDLE Image, const CHAR8 *Name);

// The entry point and the structure table as the firmware holds them now,
// between "== smbios dump begin" and "== smbios dump end".
VOID DumpSmbios();

// Has the DXE dispatcher start the drivers in the firmware's volumes whose
// dependencies the images loaded from the disk have just met.
VOID DispatchWaitingDrivers();

VOID ShutDown();
