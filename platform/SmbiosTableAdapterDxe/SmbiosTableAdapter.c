/** @file
  SPDX-License-Identifier: BSD-2-Clause-Patent

  The SMBIOS table service (PLATFORM_SMBIOS_TABLE_PROTOCOL) on top of the
  firmware's EFI_SMBIOS_PROTOCOL.

  Handles: a handle is free when no structure uses it and it is not handed
  out already. EFI_SMBIOS_PROTOCOL.GetNext lists the structures added through
  the protocol but not the end-of-table structure (type 127), which OVMF
  publishes under 0xFEFF, so the published tables (SMBIOS 2.x and 3.x entry
  points in the configuration table) are walked too, and 0xFEFF is never
  handed out. The search runs from 0x0001 up, as the firmware's own does for
  Add with SMBIOS_HANDLE_PI_RESERVED; AddRecord chooses its handle the same
  way rather than leave the choice to the firmware, which knows nothing of
  the reservations.

  Uses only what the system table reaches, no library.
**/

#include <Guid/SmBios.h>
#include "SmbiosTableAdapter.h"

//
// Handles 0xFF00 to 0xFFFF are reserved; 0xFEFF is the customary handle of
// the end-of-table structure, which the firmware may publish after any add.
//
#define ADAPTER_HANDLE_COUNT   0xFF00
#define ADAPTER_END_OF_TABLE   0xFEFF
#define ADAPTER_WORDS          (ADAPTER_HANDLE_COUNT / 64)
#define ADAPTER_STRING_MAX     64

static EFI_GUID  mSmbiosProtocolGuid = EFI_SMBIOS_PROTOCOL_GUID;
static EFI_GUID  mSmbiosTableGuid    = SMBIOS_TABLE_GUID;
static EFI_GUID  mSmbios3TableGuid   = SMBIOS3_TABLE_GUID;

static EFI_SYSTEM_TABLE     *mSystemTable;
static EFI_SMBIOS_PROTOCOL  *mSmbios;
static EFI_HANDLE           mProducerHandle;

//
// Handed out and not yet added under, one bit per handle; and the handles in
// use, rebuilt for each search.
//
static UINT64  mReserved[ADAPTER_WORDS];
static UINTN   mReservedCount;
static UINT64  mInUse[ADAPTER_WORDS];

static
BOOLEAN
SameGuid (
  IN const EFI_GUID  *Left,
  IN const EFI_GUID  *Right
  )
{
  const UINT8  *A;
  const UINT8  *B;
  UINTN        Index;

  A = (const UINT8 *)Left;
  B = (const UINT8 *)Right;
  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

static
UINT64
ReadLittleEndian (
  IN const UINT8  *Bytes,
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

static
VOID *
FindConfigurationTable (
  IN const EFI_GUID  *Guid
  )
{
  UINTN  Index;

  for (Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    if (SameGuid (&mSystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      return mSystemTable->ConfigurationTable[Index].VendorTable;
    }
  }

  return NULL;
}

static
VOID
MarkInUse (
  IN UINT16  Handle
  )
{
  if (Handle < ADAPTER_HANDLE_COUNT) {
    mInUse[Handle / 64] |= (UINT64)1 << (Handle % 64);
  }
}

static
BOOLEAN
IsInUse (
  IN UINT16  Handle
  )
{
  return (BOOLEAN)(Handle >= ADAPTER_HANDLE_COUNT || ((mInUse[Handle / 64] >> (Handle % 64)) & 1) != 0);
}

/**
  Marks the handle of every structure in a published structure table, up to
  and including its end-of-table structure, within Length bytes.
**/
static
VOID
MarkPublishedTable (
  IN const UINT8  *Table,
  IN UINTN        Length
  )
{
  UINTN  Offset;
  UINTN  End;

  if (Table == NULL) {
    return;
  }

  Offset = 0;
  while (Offset + 4 <= Length && Table[Offset + 1] >= 4) {
    MarkInUse ((UINT16)ReadLittleEndian (Table + Offset + 2, 2));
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
  Rebuilds mInUse: the reservations, every structure EFI_SMBIOS_PROTOCOL
  lists, every structure of the published tables, and the handles never to
  hand out (0, which asks a table service to choose, and 0xFEFF).
**/
static
VOID
CollectHandlesInUse (
  VOID
  )
{
  UINTN                    Index;
  EFI_SMBIOS_HANDLE        Handle;
  EFI_SMBIOS_TABLE_HEADER  *Record;
  const UINT8              *Entry;

  for (Index = 0; Index < ADAPTER_WORDS; Index++) {
    mInUse[Index] = mReserved[Index];
  }

  MarkInUse (0);
  MarkInUse (ADAPTER_END_OF_TABLE);

  Handle = SMBIOS_HANDLE_PI_RESERVED;
  while (!EFI_ERROR (mSmbios->GetNext (mSmbios, &Handle, NULL, &Record, NULL))) {
    MarkInUse (Handle);
  }

  Entry = (const UINT8 *)FindConfigurationTable (&mSmbios3TableGuid);
  if ((Entry != NULL) && (Entry[0] == '_') && (Entry[1] == 'S') && (Entry[2] == 'M') && (Entry[3] == '3')) {
    MarkPublishedTable (
      (const UINT8 *)(UINTN)ReadLittleEndian (Entry + 0x10, 8),
      (UINTN)ReadLittleEndian (Entry + 0x0C, 4)
      );
  }

  Entry = (const UINT8 *)FindConfigurationTable (&mSmbiosTableGuid);
  if ((Entry != NULL) && (Entry[0] == '_') && (Entry[1] == 'S') && (Entry[2] == 'M') && (Entry[3] == '_')) {
    MarkPublishedTable (
      (const UINT8 *)(UINTN)ReadLittleEndian (Entry + 0x18, 4),
      (UINTN)ReadLittleEndian (Entry + 0x16, 2)
      );
  }
}

/**
  The lowest handle not in use, or PLATFORM_SMBIOS_NO_HANDLE. Call right
  after CollectHandlesInUse.
**/
static
UINT16
LowestFreeHandle (
  VOID
  )
{
  UINTN  Word;
  UINTN  Bit;

  for (Word = 0; Word < ADAPTER_WORDS; Word++) {
    if (mInUse[Word] != ~(UINT64)0) {
      for (Bit = 0; Bit < 64; Bit++) {
        if (((mInUse[Word] >> Bit) & 1) == 0) {
          return (UINT16)(Word * 64 + Bit);
        }
      }
    }
  }

  return PLATFORM_SMBIOS_NO_HANDLE;
}

static
VOID
SetReserved (
  IN UINT16   Handle,
  IN BOOLEAN  Reserved
  )
{
  UINT64  Bit;

  if (Handle >= ADAPTER_HANDLE_COUNT) {
    return;
  }

  Bit = (UINT64)1 << (Handle % 64);
  if (Reserved && ((mReserved[Handle / 64] & Bit) == 0)) {
    mReserved[Handle / 64] |= Bit;
    mReservedCount++;
  } else if (!Reserved && ((mReserved[Handle / 64] & Bit) != 0)) {
    mReserved[Handle / 64] &= ~Bit;
    mReservedCount--;
  }
}

/**
  The structure's size as its own bytes say (formatted area, strings, final
  NUL), or 0 when it does not end within Length. EFI_SMBIOS_PROTOCOL.Add
  takes no length and finds the end by scanning, so a record whose string set
  does not end exactly at Length would have it read past the caller's buffer.
**/
static
UINTN
StructureSize (
  IN const UINT8  *Record,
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
  Whether the table is of a version before 2.7, whose strings hold at most 64
  characters; the firmware's Add refuses a record with a longer one there.
**/
static
BOOLEAN
ShortStringsOnly (
  VOID
  )
{
  return (BOOLEAN)(mSmbios->MajorVersion < 2 || (mSmbios->MajorVersion == 2 && mSmbios->MinorVersion < 7));
}

/**
  Copies a well-formed record of Length bytes to Copy with every string cut
  to ADAPTER_STRING_MAX characters. Returns the copy's length.
**/
static
UINTN
CopyWithShortStrings (
  IN  const UINT8  *Record,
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

static
BOOLEAN
HasLongString (
  IN const UINT8  *Record,
  IN UINT16       Length
  )
{
  UINTN  Index;
  UINTN  Characters;

  Characters = 0;
  for (Index = Record[1]; Index < Length; Index++) {
    Characters = Record[Index] == 0 ? 0 : Characters + 1;
    if (Characters > ADAPTER_STRING_MAX) {
      return TRUE;
    }
  }

  return FALSE;
}

/**
  Adds Record under exactly Handle, a handle no structure uses. The firmware
  copies the record, so the caller's buffer is free on return. On a table
  before 2.7, a string longer than 64 characters is cut to 64 in a copy, as
  the firmware would refuse the record whole. A record the firmware refuses
  leaves the table as it was: should a failed Add have left a structure
  under Handle after all, it is removed.
**/
static
EFI_STATUS
AddUnder (
  IN UINT16  Handle,
  IN VOID    *Record,
  IN UINT16  Length
  )
{
  EFI_STATUS               Status;
  EFI_SMBIOS_HANDLE        Assigned;
  EFI_SMBIOS_HANDLE        Walk;
  EFI_SMBIOS_TABLE_HEADER  *Found;
  VOID                     *Copy;

  if (StructureSize ((const UINT8 *)Record, Length) != Length) {
    return EFI_INVALID_PARAMETER;
  }

  Copy = NULL;
  if (ShortStringsOnly () && HasLongString ((const UINT8 *)Record, Length)) {
    Status = mSystemTable->BootServices->AllocatePool (EfiBootServicesData, Length, &Copy);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    CopyWithShortStrings ((const UINT8 *)Record, Length, (UINT8 *)Copy);
  }

  Assigned = Handle;
  Status   = mSmbios->Add (
                        mSmbios,
                        mProducerHandle,
                        &Assigned,
                        (EFI_SMBIOS_TABLE_HEADER *)(Copy != NULL ? Copy : Record)
                        );
  if (Copy != NULL) {
    mSystemTable->BootServices->FreePool (Copy);
  }

  if (!EFI_ERROR (Status) && (Assigned != Handle)) {
    //
    // Links to Handle are written already; a record elsewhere serves nobody.
    //
    mSmbios->Remove (mSmbios, Assigned);
    Status = EFI_DEVICE_ERROR;
  } else if (EFI_ERROR (Status)) {
    Walk = SMBIOS_HANDLE_PI_RESERVED;
    while (!EFI_ERROR (mSmbios->GetNext (mSmbios, &Walk, NULL, &Found, NULL))) {
      if (Walk == Handle) {
        mSmbios->Remove (mSmbios, Handle);
        break;
      }
    }
  }

  return Status;
}

static
UINT16
EFIAPI
AdapterReserveHandle (
  VOID
  )
{
  UINT16  Handle;

  CollectHandlesInUse ();
  Handle = LowestFreeHandle ();
  SetReserved (Handle, TRUE);
  return Handle;
}

EFI_STATUS
EFIAPI
SmbiosTableAdapterAddRecord (
  IN  VOID    *Record,
  IN  UINT16  Length,
  OUT UINT16  *Handle
  )
{
  //
  // Not the firmware's choice: it could pick a handle that is reserved and
  // not yet added.
  //
  CollectHandlesInUse ();
  *Handle = LowestFreeHandle ();
  if (*Handle == PLATFORM_SMBIOS_NO_HANDLE) {
    return EFI_OUT_OF_RESOURCES;
  }

  return AddUnder (*Handle, Record, Length);
}

static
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

static
EFI_STATUS
EFIAPI
AdapterAddRecordWithHandle (
  IN UINT16  Handle,
  IN VOID    *Record,
  IN UINT16  Length
  )
{
  //
  // 0 and the reserved range (0xFFFF: what ReserveHandle returns when it has
  // none left; 0xFFFE: the firmware would choose) are no handle to add under.
  //
  if ((Handle == 0) || (Handle >= ADAPTER_END_OF_TABLE)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The reservation is used up either way: the caller has no second try.
  //
  SetReserved (Handle, FALSE);
  CollectHandlesInUse ();
  if (IsInUse (Handle)) {
    return EFI_ALREADY_STARTED;
  }

  return AddUnder (Handle, Record, Length);
}

PLATFORM_SMBIOS_TABLE_PROTOCOL  mSmbiosTableAdapter = {
  { NULL, NULL, NULL },
  AdapterReserveHandle,
  AdapterAddRecord,
  AdapterAddRecordWithHandle
};

EFI_STATUS
EFIAPI
SmbiosTableAdapterInit (
  IN EFI_SYSTEM_TABLE  *SystemTable,
  IN EFI_HANDLE        ProducerHandle
  )
{
  mSystemTable    = SystemTable;
  mProducerHandle = ProducerHandle;
  return SystemTable->BootServices->LocateProtocol (&mSmbiosProtocolGuid, NULL, (VOID **)&mSmbios);
}

UINTN
EFIAPI
SmbiosTableAdapterReleaseReservations (
  VOID
  )
{
  UINTN  Released;
  UINTN  Index;

  Released = mReservedCount;
  for (Index = 0; Index < ADAPTER_WORDS; Index++) {
    mReserved[Index] = 0;
  }

  mReservedCount = 0;
  return Released;
}
