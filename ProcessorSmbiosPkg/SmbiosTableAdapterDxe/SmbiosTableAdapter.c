/** @file
  The SMBIOS table service (PLATFORM_SMBIOS_TABLE_PROTOCOL) on top of the
  firmware's EFI_SMBIOS_PROTOCOL.

  Handles: a handle is free when no structure uses it. EFI_SMBIOS_PROTOCOL.
  GetNext lists the structures added through the protocol but not the
  end-of-table structure (type 127), which OVMF publishes under 0xFEFF, so
  the published tables (SMBIOS 2.x and 3.x entry points in the configuration
  table) are walked too, and 0xFEFF is never handed out. The search runs from
  0x0001 up, as the firmware's own does for Add with SMBIOS_HANDLE_PI_RESERVED.

  Reservations live in the firmware's table, not here: ReserveHandle adds an
  Inactive structure (type 126, the SMBIOS standard's placeholder) under the
  handle, so another producer that adds through EFI_SMBIOS_PROTOCOL with
  SMBIOS_HANDLE_PI_RESERVED meanwhile is given another handle.
  AddRecordWithHandle replaces the placeholder (Remove, then Add under the
  same handle). A placeholder still unreplaced when the boot manager signals
  ReadyToBoot is removed then, before a boot option reads the table. Every
  operation runs at TPL_CALLBACK: PI has EFI_SMBIOS_PROTOCOL called below
  TPL_NOTIFY, so no producer that keeps that rule can come between a search
  and the add that takes its handle, or between a placeholder's removal and
  its replacement. Callers are at TPL_CALLBACK or below.

  After each processor record (type 4) it adds, the adapter signals the
  event group PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID, on which the CPUID
  service removes the hypervisor's processor record.

  Uses only what the system table reaches (through gBS and gST), and keeps no
  handle bitmap: a search marks one window of 4,096 handles at a time on the
  stack.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Guid/EventGroup.h>
#include <Guid/SmBios.h>
#include <Library/UefiBootServicesTableLib.h>
#include "SmbiosTableAdapter.h"

//
// Where the adapter finds the members it reads, whichever header declares
// the firmware's protocol.
//
STATIC_ASSERT (OFFSET_OF (EFI_SMBIOS_PROTOCOL, GetNext) == 0x18, "GetNext");
STATIC_ASSERT (OFFSET_OF (EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20, "MajorVersion");

//
// Handles 0xFF00 to 0xFFFF are reserved; 0xFEFF is the customary handle of
// the end-of-table structure, which the firmware may publish after any add,
// and the first never handed out.
//
#define ADAPTER_END_OF_TABLE    0xFEFF
#define ADAPTER_WINDOW_WORDS    64
#define ADAPTER_WINDOW          (ADAPTER_WINDOW_WORDS * 64)
#define ADAPTER_STRING_MAX      63
#define ADAPTER_TYPE_PROCESSOR  4
#define ADAPTER_TYPE_INACTIVE   126

STATIC EFI_SMBIOS_PROTOCOL  *mSmbios;
STATIC EFI_HANDLE           mProducerHandle;
STATIC EFI_EVENT            mProcessorRecordAdded;
STATIC EFI_EVENT            mReadyToBoot;

///
/// The handles in use from Base on, one bit each, for one search.
///
typedef struct {
  UINTN     Base;
  UINT64    Bits[ADAPTER_WINDOW_WORDS];
} HANDLE_WINDOW;

/**
  Compares two GUIDs byte by byte.

  @param[in] Left   One GUID.
  @param[in] Right  The other.

  @retval TRUE   They are the same.
  @retval FALSE  They differ.
**/
STATIC
BOOLEAN
SameGuid (
  IN CONST EFI_GUID  *Left,
  IN CONST EFI_GUID  *Right
  )
{
  CONST UINT8  *A;
  CONST UINT8  *B;
  UINTN        Index;

  A = (CONST UINT8 *)Left;
  B = (CONST UINT8 *)Right;
  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

/**
  Reads an unsigned little-endian number that may sit at any alignment.

  @param[in] Bytes  Its first byte.
  @param[in] Width  Its width in bytes, at most 8.

  @return The number.
**/
STATIC
UINT64
ReadLittleEndian (
  IN CONST UINT8  *Bytes,
  IN UINTN        Width
  )
{
  UINT64  Value;

  Value = 0;
  while (Width > 0) {
    Width--;
    Value = (Value << 8) | Bytes[Width];
  }

  return Value;
}

/**
  Finds a table in the system table's configuration table.

  @param[in] Guid  The table's GUID.

  @return The table, or NULL when there is none under Guid.
**/
STATIC
VOID *
FindConfigurationTable (
  IN CONST EFI_GUID  *Guid
  )
{
  UINTN  Index;

  for (Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid (&gST->ConfigurationTable[Index].VendorGuid, Guid)) {
      return gST->ConfigurationTable[Index].VendorTable;
    }
  }

  return NULL;
}

/**
  Marks Handle in use, when it falls within Window.

  @param[in, out] Window  The window searched.
  @param[in]      Handle  The handle in use.
**/
STATIC
VOID
MarkInUse (
  IN OUT HANDLE_WINDOW  *Window,
  IN     UINT16         Handle
  )
{
  UINTN  Offset;

  Offset = (UINTN)Handle - Window->Base;
  if ((Handle >= Window->Base) && (Offset < ADAPTER_WINDOW)) {
    Window->Bits[Offset / 64] |= (UINT64)1 << (Offset % 64);
  }
}

/**
  Marks the handle of every structure in a published structure table, up to
  and including its end-of-table structure, within Length bytes.

  @param[in, out] Window  The window searched.
  @param[in]      Table   The structure table, or NULL for none.
  @param[in]      Length  The table's length in bytes, as its entry point says.
**/
STATIC
VOID
MarkPublishedTable (
  IN OUT HANDLE_WINDOW  *Window,
  IN     CONST UINT8    *Table,
  IN     UINTN          Length
  )
{
  UINTN  Offset;
  UINTN  End;

  if (Table == NULL) {
    return;
  }

  Offset = 0;
  while (Offset + 4 <= Length && Table[Offset + 1] >= 4) {
    MarkInUse (Window, (UINT16)ReadLittleEndian (Table + Offset + 2, 2));
    if (Table[Offset] == EFI_SMBIOS_TYPE_END_OF_TABLE) {
      return;
    }

    //
    // The string set ends with two NULs, after the formatted area.
    //
    End = Offset + Table[Offset + 1];
    while (End + 1 < Length && (Table[End] != 0 || Table[End + 1] != 0)) {
      End++;
    }

    Offset = End + 2;
  }
}

/**
  Marks in Window every handle in use from its Base on: every structure
  EFI_SMBIOS_PROTOCOL lists (the reservations among them), every structure of
  the published tables, and the handles never to hand out (0, which asks a
  table service to choose, and 0xFEFF).

  @param[in, out] Window  The window, whose Base is set; its bits are set here.
**/
STATIC
VOID
CollectHandlesInUse (
  IN OUT HANDLE_WINDOW  *Window
  )
{
  UINTN                    Index;
  EFI_SMBIOS_HANDLE        Handle;
  EFI_SMBIOS_TABLE_HEADER  *Record;
  CONST UINT8              *Entry;

  for (Index = 0; Index < ADAPTER_WINDOW_WORDS; Index++) {
    Window->Bits[Index] = 0;
  }

  MarkInUse (Window, 0);
  MarkInUse (Window, ADAPTER_END_OF_TABLE);

  Handle = SMBIOS_HANDLE_PI_RESERVED;
  while (!EFI_ERROR (mSmbios->GetNext (mSmbios, &Handle, NULL, &Record, NULL))) {
    MarkInUse (Window, Handle);
  }

  Entry = (CONST UINT8 *)FindConfigurationTable (&gEfiSmbios3TableGuid);
  if ((Entry != NULL) && (Entry[0] == '_') && (Entry[1] == 'S') && (Entry[2] == 'M') && (Entry[3] == '3')) {
    MarkPublishedTable (
      Window,
      (CONST UINT8 *)(UINTN)ReadLittleEndian (Entry + 0x10, 8),
      (UINTN)ReadLittleEndian (Entry + 0x0C, 4)
      );
  }

  Entry = (CONST UINT8 *)FindConfigurationTable (&gEfiSmbiosTableGuid);
  if ((Entry != NULL) && (Entry[0] == '_') && (Entry[1] == 'S') && (Entry[2] == 'M') && (Entry[3] == '_')) {
    MarkPublishedTable (
      Window,
      (CONST UINT8 *)(UINTN)ReadLittleEndian (Entry + 0x18, 4),
      (UINTN)ReadLittleEndian (Entry + 0x16, 2)
      );
  }
}

/**
  Finds the lowest free handle, searched one window at a time.

  @return The handle, or PLATFORM_SMBIOS_NO_HANDLE when every one is in use.
**/
STATIC
UINT16
LowestFreeHandle (
  VOID
  )
{
  HANDLE_WINDOW  Window;
  UINTN          Offset;

  for (Window.Base = 0; Window.Base < ADAPTER_END_OF_TABLE; Window.Base += ADAPTER_WINDOW) {
    CollectHandlesInUse (&Window);
    for (Offset = 0; Offset < ADAPTER_WINDOW && Window.Base + Offset < ADAPTER_END_OF_TABLE; Offset++) {
      if (((Window.Bits[Offset / 64] >> (Offset % 64)) & 1) == 0) {
        return (UINT16)(Window.Base + Offset);
      }
    }
  }

  return PLATFORM_SMBIOS_NO_HANDLE;
}

/**
  Tells whether a structure uses Handle, in EFI_SMBIOS_PROTOCOL's list or in
  a published table, or whether it is one never handed out.

  @param[in] Handle  The handle.

  @retval TRUE   It is in use.
  @retval FALSE  It is free.
**/
STATIC
BOOLEAN
IsInUse (
  IN UINT16  Handle
  )
{
  HANDLE_WINDOW  Window;

  Window.Base = Handle;
  CollectHandlesInUse (&Window);
  return (BOOLEAN)((Window.Bits[0] & 1) != 0);
}

/**
  Finds a reservation of this adapter: an Inactive structure of its own,
  formatted area only.

  @param[in, out] Handle  The reservation looked for, or SMBIOS_HANDLE_PI_RESERVED
                          for any; on success, the one found.

  @retval TRUE   There is one; *Handle is its handle.
  @retval FALSE  There is none.
**/
STATIC
BOOLEAN
FindReservation (
  IN OUT EFI_SMBIOS_HANDLE  *Handle
  )
{
  EFI_SMBIOS_HANDLE        Walk;
  EFI_SMBIOS_TYPE          Type;
  EFI_SMBIOS_TABLE_HEADER  *Record;
  EFI_HANDLE               Producer;

  Walk = SMBIOS_HANDLE_PI_RESERVED;
  Type = ADAPTER_TYPE_INACTIVE;
  while (!EFI_ERROR (mSmbios->GetNext (mSmbios, &Walk, &Type, &Record, &Producer))) {
    if ((Producer == mProducerHandle) && (Record->Length == sizeof (EFI_SMBIOS_TABLE_HEADER)) &&
        ((*Handle == SMBIOS_HANDLE_PI_RESERVED) || (*Handle == Walk)))
    {
      *Handle = Walk;
      return TRUE;
    }
  }

  return FALSE;
}

/**
  Measures a structure by its own bytes: formatted area, strings, final NUL.

  EFI_SMBIOS_PROTOCOL.Add takes no length and finds the end by scanning, so a
  record whose string set does not end exactly at Length would have it read
  past the caller's buffer.

  @param[in] Record  The structure, or NULL.
  @param[in] Length  The bytes the caller gives.

  @return The structure's size, or 0 when it does not end within Length.
**/
STATIC
UINTN
StructureSize (
  IN CONST UINT8  *Record,
  IN UINT16       Length
  )
{
  UINTN  Index;

  if ((Record == NULL) || (Length < sizeof (EFI_SMBIOS_TABLE_HEADER) + 2) ||
      (Record[1] < sizeof (EFI_SMBIOS_TABLE_HEADER)) || (Record[1] > Length - 2))
  {
    return 0;
  }

  for (Index = Record[1]; Index + 1 < Length; Index++) {
    if ((Record[Index] == 0) && (Record[Index + 1] == 0)) {
      return Index + 2;
    }
  }

  return 0;
}

/**
  Tells whether the table is of a version before 2.7, where the firmware's
  Add refuses a record with a string of 64 characters or more (OVMF's takes
  63).

  @retval TRUE   Strings of 63 characters at most.
  @retval FALSE  Strings of any length.
**/
STATIC
BOOLEAN
ShortStringsOnly (
  VOID
  )
{
  return (BOOLEAN)(mSmbios->MajorVersion < 2 || (mSmbios->MajorVersion == 2 && mSmbios->MinorVersion < 7));
}

/**
  Copies a well-formed record with every string cut to ADAPTER_STRING_MAX
  characters (a record without a longer one is copied as it is).

  @param[in]  Record  The record.
  @param[in]  Length  Its length in bytes.
  @param[out] Copy    Room for Length bytes.

  @return The copy's length.
**/
STATIC
UINTN
CopyWithShortStrings (
  IN  CONST UINT8  *Record,
  IN  UINT16       Length,
  OUT UINT8        *Copy
  )
{
  UINTN  From;
  UINTN  To;
  UINTN  Characters;

  for (To = 0; To < Record[1]; To++) {
    Copy[To] = Record[To];
  }

  From = Record[1];
  //
  // A record without strings ends with two NULs right after the formatted
  // area; each string ends with one NUL and the set with one more.
  //
  if (Record[From] == 0) {
    Copy[To++] = 0;
    Copy[To++] = 0;
    return To;
  }

  while (From < Length && Record[From] != 0) {
    for (Characters = 0; Record[From] != 0; From++, Characters++) {
      if (Characters < ADAPTER_STRING_MAX) {
        Copy[To++] = Record[From];
      }
    }

    Copy[To++] = 0;
    From++;
  }

  Copy[To++] = 0;
  return To;
}

/**
  Adds Record under exactly Handle, a handle no structure uses, at
  TPL_CALLBACK. The firmware copies the record, so the caller's buffer is
  free on return. On a table before 2.7, a string longer than 63 characters
  is cut to 63 in a copy, as the firmware would refuse the record whole. A
  record the firmware refuses leaves the table as it was: should a failed Add
  have left a structure under Handle after all, it is removed. A processor
  record added signals PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID; its
  notifications run once the caller's TPL is restored.

  @param[in] Handle  The handle.
  @param[in] Record  The record.
  @param[in] Length  The whole record's length in bytes.

  @retval EFI_SUCCESS            The record is in the table under Handle.
  @retval EFI_INVALID_PARAMETER  The record does not end exactly at Length.
  @retval EFI_DEVICE_ERROR       The firmware put it under another handle; it is removed.
  @return                        The error of the copy's allocation or of the firmware's Add.
**/
STATIC
EFI_STATUS
AddUnder (
  IN UINT16  Handle,
  IN VOID    *Record,
  IN UINT16  Length
  )
{
  EFI_STATUS         Status;
  EFI_SMBIOS_HANDLE  Assigned;
  VOID               *Copy;

  if (StructureSize ((CONST UINT8 *)Record, Length) != Length) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // Before 2.7 the firmware gets a copy, cut where a string is too long.
  //
  Copy = NULL;
  if (ShortStringsOnly ()) {
    Status = gBS->AllocatePool (EfiBootServicesData, Length, &Copy);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    CopyWithShortStrings ((CONST UINT8 *)Record, Length, (UINT8 *)Copy);
  }

  Assigned = Handle;
  Status   = mSmbios->Add (
                        mSmbios,
                        mProducerHandle,
                        &Assigned,
                        (EFI_SMBIOS_TABLE_HEADER *)(Copy != NULL ? Copy : Record)
                        );
  if (Copy != NULL) {
    gBS->FreePool (Copy);
  }

  if (!EFI_ERROR (Status) && (Assigned != Handle)) {
    //
    // Links to Handle are written already; a record elsewhere serves nobody.
    //
    mSmbios->Remove (mSmbios, Assigned);
    Status = EFI_DEVICE_ERROR;
  } else if (EFI_ERROR (Status)) {
    //
    // Handle was free before the Add, and no producer that keeps PI's rule
    // can add at this TPL: whatever is under it now is what the failed Add
    // left.
    //
    mSmbios->Remove (mSmbios, Handle);
  } else if (((CONST UINT8 *)Record)[0] == ADAPTER_TYPE_PROCESSOR) {
    gBS->SignalEvent (mProcessorRecordAdded);
  }

  return Status;
}

/**
  Reserves the lowest free handle with an Inactive placeholder under it.

  @return The handle, or PLATFORM_SMBIOS_NO_HANDLE when none could be reserved.
**/
STATIC
UINT16
EFIAPI
AdapterReserveHandle (
  VOID
  )
{
  EFI_TPL  OldTpl;
  UINT16   Handle;
  UINT8    Placeholder[sizeof (EFI_SMBIOS_TABLE_HEADER) + 2];

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Handle = LowestFreeHandle ();
  if (Handle != PLATFORM_SMBIOS_NO_HANDLE) {
    Placeholder[0] = ADAPTER_TYPE_INACTIVE;
    Placeholder[1] = sizeof (EFI_SMBIOS_TABLE_HEADER);
    Placeholder[2] = (UINT8)Handle;
    Placeholder[3] = (UINT8)(Handle >> 8);
    Placeholder[4] = 0;
    Placeholder[5] = 0;
    if (EFI_ERROR (AddUnder (Handle, Placeholder, sizeof (Placeholder)))) {
      Handle = PLATFORM_SMBIOS_NO_HANDLE;
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Handle;
}

/**
  Adds a record under the lowest free handle, telling where it went.

  @param[in]  Record  The record.
  @param[in]  Length  The whole record's length in bytes.
  @param[out] Handle  The handle chosen for it; PLATFORM_SMBIOS_NO_HANDLE when it was not added.

  @retval EFI_SUCCESS           The record is added under *Handle.
  @retval EFI_OUT_OF_RESOURCES  No handle is free.
  @return                       The error of adding it; see AddUnder.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterAddRecord (
  IN  VOID    *Record,
  IN  UINT16  Length,
  OUT UINT16  *Handle
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  //
  // Chosen here, as ReserveHandle chooses, rather than by the firmware.
  //
  OldTpl  = gBS->RaiseTPL (TPL_CALLBACK);
  *Handle = LowestFreeHandle ();
  Status  = EFI_OUT_OF_RESOURCES;
  if (*Handle != PLATFORM_SMBIOS_NO_HANDLE) {
    Status = AddUnder (*Handle, Record, Length);
  }

  if (EFI_ERROR (Status)) {
    *Handle = PLATFORM_SMBIOS_NO_HANDLE;
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Adds a record under the lowest free handle.

  @param[in] Record  The record.
  @param[in] Length  The whole record's length in bytes.

  @retval EFI_SUCCESS  The record is added.
  @return              The error of SmbiosTableAdapterAddRecord.
**/
STATIC
EFI_STATUS
EFIAPI
AdapterAddRecord (
  IN VOID    *Record,
  IN UINT16  Length
  )
{
  UINT16  Handle;

  return SmbiosTableAdapterAddRecord (Record, Length, &Handle);
}

/**
  Adds a record under a handle that ReserveHandle returned, replacing its
  placeholder, or under a free one.

  @param[in] Handle  The handle.
  @param[in] Record  The record.
  @param[in] Length  The whole record's length in bytes.

  @retval EFI_SUCCESS            The record is added under Handle.
  @retval EFI_INVALID_PARAMETER  Handle is 0 or reserved, or the record is malformed.
  @retval EFI_ALREADY_STARTED    Another structure uses Handle.
  @return                        The error of adding it; see AddUnder.
**/
STATIC
EFI_STATUS
EFIAPI
AdapterAddRecordWithHandle (
  IN UINT16  Handle,
  IN VOID    *Record,
  IN UINT16  Length
  )
{
  EFI_TPL            OldTpl;
  EFI_STATUS         Status;
  EFI_SMBIOS_HANDLE  Reservation;

  //
  // 0 and the reserved range (0xFFFF: what ReserveHandle returns when it has
  // none left; 0xFFFE: the firmware would choose) are no handle to add under.
  //
  if ((Handle == 0) || (Handle >= ADAPTER_END_OF_TABLE)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The reservation is used up either way: the caller has no second try.
  // The handle its placeholder held is free once it is removed, whatever the
  // published table says: the firmware may rebuild that later.
  //
  OldTpl      = gBS->RaiseTPL (TPL_CALLBACK);
  Reservation = Handle;
  Status      = EFI_ALREADY_STARTED;
  if ((FindReservation (&Reservation) && !EFI_ERROR (mSmbios->Remove (mSmbios, Handle))) || !IsInUse (Handle)) {
    Status = AddUnder (Handle, Record, Length);
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

PLATFORM_SMBIOS_TABLE_PROTOCOL  mSmbiosTableAdapter = {
  { NULL, NULL, NULL },
  AdapterReserveHandle,
  AdapterAddRecord,
  AdapterAddRecordWithHandle
};

/**
  Removes every reservation of this adapter that no add has replaced yet.

  @return How many there were.
**/
UINTN
EFIAPI
SmbiosTableAdapterReleaseReservations (
  VOID
  )
{
  EFI_TPL            OldTpl;
  EFI_SMBIOS_HANDLE  Reservation;
  UINTN              Released;

  OldTpl      = gBS->RaiseTPL (TPL_CALLBACK);
  Released    = 0;
  Reservation = SMBIOS_HANDLE_PI_RESERVED;
  while (FindReservation (&Reservation) && !EFI_ERROR (mSmbios->Remove (mSmbios, Reservation))) {
    Released++;
    Reservation = SMBIOS_HANDLE_PI_RESERVED;
  }

  gBS->RestoreTPL (OldTpl);
  return Released;
}

/**
  Releases the reservations at ReadyToBoot: the boot manager is about to
  start a boot option, which may read the table, and no reservation may
  outlive this point unreplaced.

  @param[in] Event    Not used.
  @param[in] Context  Not used.
**/
STATIC
VOID
EFIAPI
ReleaseAtReadyToBoot (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Event;
  (VOID)Context;
  SmbiosTableAdapterReleaseReservations ();
}

/**
  Does nothing: the adapter's own member of the processor-record group,
  through which it signals the group.

  @param[in] Event    Not used.
  @param[in] Context  Not used.
**/
STATIC
VOID
EFIAPI
ProcessorRecordAdded (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  (VOID)Event;
  (VOID)Context;
}

/**
  Closes the events a successful SmbiosTableAdapterInit created.
**/
VOID
EFIAPI
SmbiosTableAdapterClose (
  VOID
  )
{
  gBS->CloseEvent (mReadyToBoot);
  gBS->CloseEvent (mProcessorRecordAdded);
}

/**
  Binds the adapter to the firmware's EFI_SMBIOS_PROTOCOL and creates its
  events.

  @param[in] ProducerHandle  The handle the records are added under.

  @retval EFI_SUCCESS  The adapter is bound and its events are created.
  @return              The error of locating EFI_SMBIOS_PROTOCOL or of creating
                       an event; no event is left open then.
**/
EFI_STATUS
EFIAPI
SmbiosTableAdapterInit (
  IN EFI_HANDLE  ProducerHandle
  )
{
  EFI_STATUS  Status;

  mProducerHandle = ProducerHandle;
  Status          = gBS->LocateProtocol (&gEfiSmbiosProtocolGuid, NULL, (VOID **)&mSmbios);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->CreateEventEx (
                  EVT_NOTIFY_SIGNAL,
                  TPL_CALLBACK,
                  ReleaseAtReadyToBoot,
                  NULL,
                  &gEfiEventReadyToBootGuid,
                  &mReadyToBoot
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->CreateEventEx (
                  EVT_NOTIFY_SIGNAL,
                  TPL_CALLBACK,
                  ProcessorRecordAdded,
                  NULL,
                  &gPlatformSmbiosProcessorRecordAddedGuid,
                  &mProcessorRecordAdded
                  );
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (mReadyToBoot);
  }

  return Status;
}
