/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  CpuidProcessorInfoDxe: the processor information service of a virtual
  machine. Its block describes the boot processor's socket as CPUID reports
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
**/

#include <Uefi.h>
#include <Protocol/PlatformSmbiosTable.h>
#include <Protocol/ProcessorInfo.h>
#include <Protocol/Smbios.h>
#include <Protocol/MpService.h>
#include "CpuidDecode.h"

#if defined (_MSC_VER) && !defined (__clang__)
//
// The compiler's own, declared here since a platform's tree has no <intrin.h>
// to include.
//
void
__cpuidex (
  int  CpuInfo[4],
  int  Function,
  int  Subfunction
  );

  #pragma intrinsic(__cpuidex)
#endif

//
// Constants, so that the image carries no initialized writable data: its
// variables below start at zero, and take no room in the file.
//
static const EFI_GUID       mProcessorInfoProtocolGuid = PROCESSOR_INFO_PROTOCOL_GUID;
static const EFI_GUID       mSmbiosProtocolGuid        = EFI_SMBIOS_PROTOCOL_GUID;
static const EFI_GUID       mProcessorRecordAddedGuid  = PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID;
static const EFI_GUID       mMpServicesProtocolGuid    = EFI_MP_SERVICES_PROTOCOL_GUID;
static EFI_BOOT_SERVICES    *mBootServices;
static EFI_SMBIOS_PROTOCOL  *mSmbios;
static EFI_MP_SERVICES_PROTOCOL  *mMpServices;

//
// The PI layout the list is read through, whoever declares it.
//
_Static_assert (sizeof (EFI_PROCESSOR_INFORMATION) == 48, "EFI_PROCESSOR_INFORMATION is 48 bytes");
_Static_assert (PROCESSOR_SMBIOS_OFFSET_OF (EFI_PROCESSOR_INFORMATION, ExtendedInformation) == 24, "ExtendedInformation");

///
/// Decoded once at load, on the processor that runs the boot services; zero
/// until then, as the decoder wants it.
///
static CPUID_PROCESSOR_INFO_BLOCK  mBlock;

///
/// The boot processor's number in MP services' list.
///
static UINTN  mBsp;

//
// The one-socket policy, settled at the first GetInfo call: by then the
// hypervisor's records are in the table and the driver's are not yet.
//
static BOOLEAN            mPolicySettled;
static BOOLEAN            mServeNothing;
static BOOLEAN            mHypervisorRecordPending;
static EFI_SMBIOS_HANDLE  mHypervisorRecord;
static EFI_EVENT          mReplacementAdded;

///
/// One CPUID question for an AP, and where its answer goes.
///
typedef struct {
  UINT32             Leaf;
  UINT32             Subleaf;
  CPUID_REGISTERS    *Registers;
} AP_CPUID;

static
VOID
EFIAPI
ReadCpuid (
  IN  VOID             *Context,
  IN  UINTN            Processor,
  IN  UINT32           Leaf,
  IN  UINT32           Subleaf,
  OUT CPUID_REGISTERS  *Registers
  );

/**
  Runs on the AP: CPUID there directly, as ReadCpuid does on the boot
  processor's number.
**/
static
VOID
EFIAPI
CpuidOnAp (
  IN OUT VOID  *Argument
  )
{
  AP_CPUID  *Asked;

  Asked = (AP_CPUID *)Argument;
  ReadCpuid (NULL, mBsp, Asked->Leaf, Asked->Subleaf, Asked->Registers);
}

/**
  CPUID on the processor MP services numbers Processor, the boot processor
  (also 0 without MP services) directly, any other through MP services;
  Registers stay as they are (zeros) where it cannot run.
**/
static
VOID
EFIAPI
ReadCpuid (
  IN  VOID             *Context,
  IN  UINTN            Processor,
  IN  UINT32           Leaf,
  IN  UINT32           Subleaf,
  OUT CPUID_REGISTERS  *Registers
  )
{
  AP_CPUID  Asked;

  (VOID)Context;
  if (Processor != mBsp) {
    Asked.Leaf      = Leaf;
    Asked.Subleaf   = Subleaf;
    Asked.Registers = Registers;
    mMpServices->StartupThisAP (mMpServices, CpuidOnAp, Processor, NULL, 0, &Asked, NULL);
    return;
  }

 #if defined (_MSC_VER) && !defined (__clang__)
  int  Values[4];

  __cpuidex (Values, (int)Leaf, (int)Subleaf);
  Registers->Eax = (UINT32)Values[0];
  Registers->Ebx = (UINT32)Values[1];
  Registers->Ecx = (UINT32)Values[2];
  Registers->Edx = (UINT32)Values[3];
 #else
  UINT32  Eax;
  UINT32  Ebx;
  UINT32  Ecx;
  UINT32  Edx;

  __asm__ __volatile__ (
    "cpuid"
    : "=a" (Eax), "=b" (Ebx), "=c" (Ecx), "=d" (Edx)
    : "a" (Leaf), "c" (Subleaf)
    );
  Registers->Eax = Eax;
  Registers->Ebx = Ebx;
  Registers->Ecx = Ecx;
  Registers->Edx = Edx;
 #endif
}

/**
  The processor MP services numbers Processor; FALSE past the last.
**/
static
BOOLEAN
EFIAPI
ListProcessor (
  IN  VOID             *Context,
  IN  UINTN            Processor,
  OUT CPUID_PROCESSOR  *Info
  )
{
  (VOID)Context;
  return (BOOLEAN)!EFI_ERROR (mMpServices->GetProcessorInfo (mMpServices, Processor, Info));
}

/**
  Counts the processor records in the table, two at most, and notes the
  handle of the first.
**/
static
VOID
EFIAPI
SettlePolicy (
  VOID
  )
{
  EFI_SMBIOS_HANDLE        Handle;
  EFI_SMBIOS_TYPE          Type;
  EFI_SMBIOS_TABLE_HEADER  *Record;
  UINTN                    Count;

  if (mPolicySettled) {
    return;
  }

  mPolicySettled = TRUE;
  Handle         = SMBIOS_HANDLE_PI_RESERVED;
  Type           = EFI_SMBIOS_TYPE_PROCESSOR_INFORMATION;
  Count          = 0;
  while (Count < 2 && !EFI_ERROR (mSmbios->GetNext (mSmbios, &Handle, &Type, &Record, NULL))) {
    if (Count == 0) {
      mHypervisorRecord = Handle;
    }

    Count++;
  }

  mServeNothing            = (BOOLEAN)(Count > 1);
  mHypervisorRecordPending = (BOOLEAN)(Count == 1);
}

/**
  A processor record is in the table, after the hand-over: it replaces the
  hypervisor's.
**/
static
VOID
EFIAPI
RemoveHypervisorRecord (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Context;
  mBootServices->CloseEvent (Event);
  mSmbios->Remove (mSmbios, mHypervisorRecord);
}

/**
  The two-call exchange: a call whose *Size or *Block cannot take the block
  learns its length; a call with room gets the block copied into *Block.
  With more than one socket the length is 0 and no block is served.
**/
static
EFI_STATUS
EFIAPI
CpuidGetInfo (
  IN     PROCESSOR_INFO_PROTOCOL  *This,
  IN     UINTN                    Selector,
  IN OUT UINTN                    *Size,
  IN OUT VOID                     **Block
  )
{
  if ((This == NULL) || (Selector != PROCESSOR_INFO_SELECTOR) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  SettlePolicy ();
  if (mServeNothing) {
    *Size = 0;
    return EFI_UNSUPPORTED;
  }

  if ((*Size < sizeof (mBlock)) || (Block == NULL) || (*Block == NULL)) {
    *Size = sizeof (mBlock);
    return EFI_BUFFER_TOO_SMALL;
  }

  mBootServices->CopyMem (*Block, &mBlock, sizeof (mBlock));
  *Size = sizeof (mBlock);

  //
  // The hypervisor's record goes once the driver's is in; should the event
  // not be had, it stays.
  //
  if (mHypervisorRecordPending) {
    mHypervisorRecordPending = FALSE;
    mBootServices->CreateEventEx (
                     EVT_NOTIFY_SIGNAL,
                     TPL_CALLBACK,
                     RemoveHypervisorRecord,
                     NULL,
                     &mProcessorRecordAddedGuid,
                     &mReplacementAdded
                     );
  }

  return EFI_SUCCESS;
}

//
// Filled in at load: a constant would hold GetInfo's address, which the
// loader would have to relocate.
//
static PROCESSOR_INFO_PROTOCOL  mCpuidProcessorInfo;

/**
  Decodes the block and installs the processor information service on a new
  handle.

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
  EFI_STATUS    Status;
  EFI_HANDLE    Handle;
  CPUID_LISTER  List;

  (VOID)ImageHandle;
  mBootServices = SystemTable->BootServices;
  Status        = mBootServices->LocateProtocol ((EFI_GUID *)&mSmbiosProtocolGuid, NULL, (VOID **)&mSmbios);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // Without MP services' list, the decoder counts from the boot
  // processor's CPUID alone.
  //
  List = ListProcessor;
  if (EFI_ERROR (mBootServices->LocateProtocol ((EFI_GUID *)&mMpServicesProtocolGuid, NULL, (VOID **)&mMpServices)) ||
      EFI_ERROR (mMpServices->WhoAmI (mMpServices, &mBsp)))
  {
    List = NULL;
    mBsp = 0;
  }

  CpuidDecodeProcessorInfo (ReadCpuid, List, NULL, mBsp, &mBlock);

  mCpuidProcessorInfo.GetInfo = CpuidGetInfo;
  Handle                      = NULL;
  return mBootServices->InstallProtocolInterface (
                          &Handle,
                          (EFI_GUID *)&mProcessorInfoProtocolGuid,
                          EFI_NATIVE_INTERFACE,
                          (VOID *)&mCpuidProcessorInfo
                          );
}
