/** @file
  CpuidProcessorInfoDxe: the processor information service of a virtual
  machine.

  Its block describes the boot processor's socket as CPUID reports
  it (CpuidDecode.c), counted from the firmware's list of processors (PI's
  MP services) where there is one, so ProcessorSmbiosDxe publishes the guest
  CPU's real processor and cache records on any x86 hypervisor.

  The hypervisor publishes a processor record of its own for each socket.
  With one socket, that record is removed once a record that replaces it is
  in the table: after the block is handed over, at the first processor
  record the table service adds (it signals
  PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID), so the OS sees one processor
  record for the one socket, and never none. Until then, and when nothing
  replaces it, it stays. With more sockets, the block would describe only
  one of them: the service serves nothing, the driver publishes nothing, and
  the hypervisor's records stay.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PlatformSmbiosTable.h>
#include <Protocol/ProcessorInfo.h>
#include <Protocol/Smbios.h>
#include <Protocol/MpService.h>
#include "CpuidDecode.h"

STATIC EFI_SMBIOS_PROTOCOL       *mSmbios;
STATIC EFI_MP_SERVICES_PROTOCOL  *mMpServices;

//
// The PI layout the list is read through, whoever declares it.
//
STATIC_ASSERT (sizeof (EFI_PROCESSOR_INFORMATION) == 48, "EFI_PROCESSOR_INFORMATION is 48 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_PROCESSOR_INFORMATION, ExtendedInformation) == 24, "ExtendedInformation");

///
/// The caller's number in MP services' list while a block is decoded: its
/// CPUID is read directly.
///
STATIC UINTN  mThisProcessor;

//
// How long an AP may take to answer CPUID, far beyond what even TCG needs,
// so that only a processor that does not answer at all runs out of it.
//
#define CPUID_AP_TIMEOUT_MICROSECONDS  100000

//
// The one-socket policy, settled at the first GetInfo call: by then the
// hypervisor's records are in the table and the driver's are not yet.
//
// mPolicy is 0 until then, then one more than the processor records found
// (two at most): POLICY_SERVE with none, POLICY_REPLACE with the
// hypervisor's one, until the block is handed over, POLICY_NOTHING with more.
//
#define POLICY_SERVE    1
#define POLICY_REPLACE  2
#define POLICY_NOTHING  3

STATIC UINT8              mPolicy;
STATIC EFI_SMBIOS_HANDLE  mHypervisorRecord;

///
/// What an AP is asked: Count subleaves of the leaf in Registers[0]'s EAX,
/// from the subleaf in its ECX, answered into Registers[0] onwards.
///
typedef struct {
  CPUID_REGISTERS    *Registers;
  UINTN              Count;
} CPUID_REQUEST;

/**
  CPUID on the processor it runs on: the caller's processor calls it, MP
  services runs it on an AP.

  @param[in, out]  Argument  The CPUID_REQUEST, answered.
**/
STATIC
VOID
EFIAPI
CpuidHere (
  IN OUT VOID  *Argument
  )
{
  CPUID_REQUEST    *Request;
  CPUID_REGISTERS  *Registers;
  UINT32           Leaf;
  UINT32           Subleaf;
  UINTN            Index;

  Request = (CPUID_REQUEST *)Argument;
  Leaf    = Request->Registers->Eax;
  Subleaf = Request->Registers->Ecx;
  for (Index = 0; Index < Request->Count; Index++) {
    Registers = &Request->Registers[Index];
    AsmCpuidEx (Leaf, Subleaf + (UINT32)Index, &Registers->Eax, &Registers->Ebx, &Registers->Ecx, &Registers->Edx);
  }
}

/**
  CPUID on the processor MP services numbers Processor: the caller's own
  directly (PI's StartupThisAP refuses it), any other through MP services,
  with a bounded wait.

  @param[in]      MpServices  MP services, or NULL to read the caller's own.
  @param[in]      Processor   The processor's number in MP services' list.
  @param[in]      Count       The subleaves asked.
  @param[in, out] Registers   The leaf and first subleaf in the first one's
                              EAX and ECX, then the answers.

  @retval EFI_SUCCESS  Registers hold the answers.
  @return              StartupThisAP's error: the AP did not answer in time,
                       or cannot be asked.
**/
STATIC
EFI_STATUS
EFIAPI
ReadCpuid (
  IN     EFI_MP_SERVICES_PROTOCOL  *MpServices,
  IN     UINTN                     Processor,
  IN     UINTN                     Count,
  IN OUT CPUID_REGISTERS           *Registers
  )
{
  CPUID_REQUEST  Request;

  Request.Registers = Registers;
  Request.Count     = Count;
  if ((MpServices == NULL) || (Processor == mThisProcessor)) {
    CpuidHere (&Request);
    return EFI_SUCCESS;
  }

  return MpServices->StartupThisAP (
                       MpServices,
                       CpuidHere,
                       Processor,
                       NULL,
                       CPUID_AP_TIMEOUT_MICROSECONDS,
                       &Request,
                       NULL
                       );
}

/**
  Settles the one-socket policy: nothing where MP services list more than
  one package, else by the processor records in the table, two at most,
  noting the handle of the first.

  It runs at GetInfo's caller's TPL, which is below TPL_NOTIFY, as PI has
  EFI_SMBIOS_PROTOCOL called.
**/
STATIC
VOID
EFIAPI
SettlePolicy (
  VOID
  )
{
  EFI_SMBIOS_HANDLE          Handle;
  EFI_SMBIOS_TYPE            Type;
  EFI_SMBIOS_TABLE_HEADER    *Record;
  EFI_PROCESSOR_INFORMATION  Processor;
  UINT32                     Package;
  UINTN                      Index;

  if (mPolicy != 0) {
    return;
  }

  //
  // MP services' list is the machine's: with more than one package in it,
  // one block would describe part of the machine, whatever the table holds
  // (a hypervisor may publish no processor record at all).
  //
  mPolicy = POLICY_NOTHING;
  Package = 0;
  for (Index = 0; mMpServices != NULL; Index++) {
    if (EFI_ERROR (mMpServices->GetProcessorInfo (mMpServices, Index, &Processor))) {
      break;
    }

    if (Index == 0) {
      Package = Processor.Location.Package;
    } else if (Processor.Location.Package != Package) {
      return;
    }
  }

  Handle  = SMBIOS_HANDLE_PI_RESERVED;
  Type    = EFI_SMBIOS_TYPE_PROCESSOR_INFORMATION;
  mPolicy = POLICY_SERVE;
  while (mPolicy < POLICY_NOTHING && !EFI_ERROR (mSmbios->GetNext (mSmbios, &Handle, &Type, &Record, NULL))) {
    //
    // With a second record, the handle is not used.
    //
    mHypervisorRecord = Handle;
    mPolicy++;
  }
}

/**
  Removes the hypervisor's processor record once the socket's is in.

  A processor record is in the table, after the hand-over: it replaces the
  hypervisor's. The notification runs at TPL_CALLBACK, below TPL_NOTIFY as
  PI has EFI_SMBIOS_PROTOCOL called.

  @param[in] Event    The event, closed here: the record goes once.
  @param[in] Context  Not used.
**/
STATIC
VOID
EFIAPI
RemoveHypervisorRecord (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Context;
  gBS->CloseEvent (Event);
  mSmbios->Remove (mSmbios, mHypervisorRecord);
}

/**
  Serves the block, decoded afresh for each call that has room for it.

  The two-call exchange: a call whose *Size or *Block cannot take the block
  learns its length; a call with room gets the block decoded into *Block
  (the service keeps no copy). With more than one socket the length is 0
  and no block is served.

  @param[in]      This      The interface installed here.
  @param[in]      Selector  PROCESSOR_INFO_SELECTOR.
  @param[in, out] Size      The caller's buffer size; the block's length on return.
  @param[in, out] Block     The caller's buffer.

  @retval EFI_SUCCESS            The block is decoded into *Block.
  @retval EFI_BUFFER_TOO_SMALL   *Size holds the block's length; nothing was written.
  @retval EFI_UNSUPPORTED        More than one socket: *Size is 0.
  @retval EFI_INVALID_PARAMETER  This or Size is null, or another selector.
**/
STATIC
EFI_STATUS
EFIAPI
CpuidGetInfo (
  IN     PROCESSOR_INFO_PROTOCOL  *This,
  IN     UINTN                    Selector,
  IN OUT UINTN                    *Size,
  IN OUT VOID                     **Block
  )
{
  EFI_EVENT                 Event;
  EFI_MP_SERVICES_PROTOCOL  *MpServices;

  if ((This == NULL) || (Selector != PROCESSOR_INFO_SELECTOR) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  SettlePolicy ();
  if (mPolicy == POLICY_NOTHING) {
    *Size = 0;
    return EFI_UNSUPPORTED;
  }

  if ((*Size < sizeof (PROCESSOR_INFO_BLOCK_L3)) || (Block == NULL) || (*Block == NULL)) {
    *Size = sizeof (PROCESSOR_INFO_BLOCK_L3);
    return EFI_BUFFER_TOO_SMALL;
  }

  *Size = sizeof (PROCESSOR_INFO_BLOCK_L3);
  //
  // The caller's processor as it is now: the boot processor may have been
  // switched since load. Without its number, no AP can be told apart from it.
  //
  MpServices     = mMpServices;
  mThisProcessor = 0;
  if ((MpServices != NULL) && EFI_ERROR (MpServices->WhoAmI (MpServices, &mThisProcessor))) {
    MpServices = NULL;
  }

  if (EFI_ERROR (CpuidDecodeProcessorInfo (ReadCpuid, MpServices, mThisProcessor, *Block))) {
    DEBUG ((DEBUG_WARN, "CpuidProcessorInfoDxe: a processor did not answer CPUID in time: the block is the boot processor's CPUID's alone\n"));
  }
  //
  // The hypervisor's record goes once the driver's is in; should the event
  // not be had, it stays.
  //
  if (mPolicy == POLICY_REPLACE) {
    mPolicy = POLICY_SERVE;
    gBS->CreateEventEx (
           EVT_NOTIFY_SIGNAL,
           TPL_CALLBACK,
           RemoveHypervisorRecord,
           NULL,
           &gPlatformSmbiosProcessorRecordAddedGuid,
           &Event
           );
  }

  return EFI_SUCCESS;
}

//
// Filled in at load: a constant would hold GetInfo's address, which the
// loader would have to relocate.
//
STATIC PROCESSOR_INFO_PROTOCOL  mCpuidProcessorInfo;

/**
  Finds the SMBIOS protocol and MP services, and installs the processor
  information service on a new handle.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used: gBS is the boot services table.

  @retval EFI_SUCCESS  The service is installed.
  @return              The error of locating EFI_SMBIOS_PROTOCOL or of the installation.
**/
EFI_STATUS
EFIAPI
CpuidProcessorInfoEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  Handle;

  (VOID)ImageHandle;
  (VOID)SystemTable;
  Status = gBS->LocateProtocol (&gEfiSmbiosProtocolGuid, NULL, (VOID **)&mSmbios);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // Without MP services' list, the decoder counts from the boot
  // processor's CPUID alone.
  //
  if (EFI_ERROR (gBS->LocateProtocol (&gEfiMpServiceProtocolGuid, NULL, (VOID **)&mMpServices))) {
    DEBUG ((DEBUG_INFO, "CpuidProcessorInfoDxe: no MP services: counted from the boot processor's CPUID\n"));
    mMpServices = NULL;
  }

  mCpuidProcessorInfo.GetInfo = CpuidGetInfo;
  Handle                      = NULL;
  return gBS->InstallProtocolInterface (
                &Handle,
                &gProcessorInfoProtocolGuid,
                EFI_NATIVE_INTERFACE,
                &mCpuidProcessorInfo
                );
}
