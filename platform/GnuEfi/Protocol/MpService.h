/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The project's <Protocol/MpService.h>: EFI_MP_SERVICES_PROTOCOL, as the PI
  specification (volume 2, the MP services protocol; the extended location
  of PI 1.7) defines it. A platform module includes <Protocol/MpService.h>
  as it does in an EDK II tree, where MdePkg's header is found instead of
  this one; gnu-efi declares none. Only the members the platform modules
  call carry their function type.
**/

#ifndef PLATFORM_GNU_EFI_PROTOCOL_MP_SERVICE_H_
#define PLATFORM_GNU_EFI_PROTOCOL_MP_SERVICE_H_

#define EFI_MP_SERVICES_PROTOCOL_GUID \
  { 0x3fdda605, 0xa76e, 0x4f46, { 0xad, 0x29, 0x12, 0xf4, 0x53, 0x1b, 0x3d, 0x08 } }

extern EFI_GUID  gEfiMpServiceProtocolGuid;

///
/// GetProcessorInfo's ProcessorNumber with this bit asks for the extended
/// location as well.
///
#define CPU_V2_EXTENDED_TOPOLOGY  (1u << 24)

#define PROCESSOR_AS_BSP_BIT         0x00000001
#define PROCESSOR_ENABLED_BIT        0x00000002
#define PROCESSOR_HEALTH_STATUS_BIT  0x00000004

typedef struct {
  UINT32    Package;
  UINT32    Core;
  UINT32    Thread;
} EFI_CPU_PHYSICAL_LOCATION;

typedef struct {
  UINT32    Package;
  UINT32    Module;
  UINT32    Tile;
  UINT32    Die;
  UINT32    Core;
  UINT32    Thread;
} EFI_CPU_PHYSICAL_LOCATION2;

typedef union {
  EFI_CPU_PHYSICAL_LOCATION2    Location2;
} EXTENDED_PROCESSOR_INFORMATION;

typedef struct {
  UINT64                            ProcessorId;
  UINT32                            StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION         Location;
  EXTENDED_PROCESSOR_INFORMATION    ExtendedInformation;
} EFI_PROCESSOR_INFORMATION;

typedef struct _EFI_MP_SERVICES_PROTOCOL EFI_MP_SERVICES_PROTOCOL;

typedef
VOID
(EFIAPI *EFI_AP_PROCEDURE)(
  IN OUT VOID  *ProcedureArgument
  );

typedef
EFI_STATUS
(EFIAPI *EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS)(
  IN  EFI_MP_SERVICES_PROTOCOL  *This,
  OUT UINTN                     *NumberOfProcessors,
  OUT UINTN                     *NumberOfEnabledProcessors
  );

typedef
EFI_STATUS
(EFIAPI *EFI_MP_SERVICES_GET_PROCESSOR_INFO)(
  IN  EFI_MP_SERVICES_PROTOCOL   *This,
  IN  UINTN                      ProcessorNumber,
  OUT EFI_PROCESSOR_INFORMATION  *ProcessorInfoBuffer
  );

/**
  Runs Procedure on the AP ProcessorNumber; with WaitEvent NULL, returns once
  it has finished (TimeoutInMicroseconds 0: no limit).
**/
typedef
EFI_STATUS
(EFIAPI *EFI_MP_SERVICES_STARTUP_THIS_AP)(
  IN  EFI_MP_SERVICES_PROTOCOL  *This,
  IN  EFI_AP_PROCEDURE          Procedure,
  IN  UINTN                     ProcessorNumber,
  IN  EFI_EVENT                 WaitEvent,
  IN  UINTN                     TimeoutInMicroseconds,
  IN  VOID                      *ProcedureArgument,
  OUT BOOLEAN                   *Finished
  );

/**
  The number of the processor that calls it.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_MP_SERVICES_WHOAMI)(
  IN  EFI_MP_SERVICES_PROTOCOL  *This,
  OUT UINTN                     *ProcessorNumber
  );

struct _EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS    GetNumberOfProcessors;
  EFI_MP_SERVICES_GET_PROCESSOR_INFO          GetProcessorInfo;
  VOID                                        *StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP             StartupThisAP;
  VOID                                        *SwitchBSP;
  VOID                                        *EnableDisableAP;
  EFI_MP_SERVICES_WHOAMI                      WhoAmI;
};

#endif
