// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Records.h"
#include "StringSet.h"
#include "driver/DebugLog.h"
#include "driver/Driver.h"

static constexpr CHAR8 SocketDesignationPrefix[] = "P";
// The designation is the prefix and one digit, which holds for the sockets
// this driver is built for.
static_assert(sizeof(SocketDesignationPrefix) - 1 == 1, "the socket designation is the prefix and one digit");
static_assert(PROCESSOR_SOCKET_COUNT <= 10, "one digit names every socket index");

static constexpr UINT32 CPUID_EXTENDED_FUNCTION = 0x80000000;
static constexpr UINT32 CPUID_VENDOR = 0;
// EBX, EDX, ECX.
static constexpr UINTN CPUID_VENDOR_LENGTH = 12;

// The processor record's strings, gathered before the record is sized.
struct PROCESSOR_STRINGS {
  CHAR8 SocketDesignation[sizeof(SocketDesignationPrefix)];  // the prefix without its NUL, then a digit
  CHAR8 VendorScratch[CPUID_VENDOR_LENGTH + 1];               // the vendor, NUL-terminated
  UINTN VendorLength;
  const CHAR8 *Version;
  UINTN VersionLength;
};

static UINTN TextLength(const CHAR8 *Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// The vendor as the 12 bytes of EBX, EDX and ECX, least significant byte
// first. Some processors (Intel's among them) leave leaf 0x80000000's vendor
// registers zero; every x86 vendor names itself in leaf 0.
static UINTN ReadProcessorVendor(CHAR8 (&Scratch)[CPUID_VENDOR_LENGTH + 1]) {
  const UINT32 Leaves[] = {CPUID_EXTENDED_FUNCTION, CPUID_VENDOR};
  UINTN Length = 0;
  for (UINT32 Leaf : Leaves) {
    BootServices->SetMem(Scratch, sizeof(Scratch), 0);
    UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
    ReadCpuid(Leaf, &Eax, &Ebx, &Ecx, &Edx);
    // x86 stores least significant byte first, as the vendor string wants.
    __builtin_memcpy(Scratch, &Ebx, sizeof(Ebx));
    __builtin_memcpy(Scratch + sizeof(Ebx), &Edx, sizeof(Edx));
    __builtin_memcpy(Scratch + sizeof(Ebx) + sizeof(Edx), &Ecx, sizeof(Ecx));
    Length = TextLength(Scratch, CPUID_VENDOR_LENGTH);
    if (Length == CPUID_VENDOR_LENGTH) {
      break;
    }
  }
  return Length;
}

static VOID GatherProcessorStrings(UINT8 SocketIndex, PROCESSOR_STRINGS *Strings) {
  Strings->SocketDesignation[0] = SocketDesignationPrefix[0];
  Strings->SocketDesignation[1] = static_cast<CHAR8>('0' + SocketIndex);
  Strings->VendorLength = ReadProcessorVendor(Strings->VendorScratch);
  // An area without its NUL still yields at most the longest text it may hold.
  Strings->Version = ProcessorInfoBlock->Processor.Version;
  Strings->VersionLength = TextLength(Strings->Version, PROCESSOR_VERSION_MAX_LENGTH);
  if (Strings->VersionLength == 0) {
    DEBUG_LINE("empty version: no version string");
  } else if (Strings->Version[Strings->VersionLength] != 0) {
    DEBUG_LINE("version without NUL: its first ", LogDecimal{Strings->VersionLength}, " bytes taken");
  }
}

static UINT16 ProcessorRecordLength(const PROCESSOR_STRINGS *Strings) {
  return SmbiosRecordLength(sizeof(SMBIOS_TYPE4_RECORD),
                            SmbiosStringSpace(sizeof(Strings->SocketDesignation)) +
                                SmbiosStringSpace(Strings->VendorLength) +
                                SmbiosStringSpace(Strings->VersionLength));
}

// Writes Type, Length, the string fields, the string set and the three cache
// links of a zero-filled record sized for Strings.
static VOID FillProcessorRecordStrings(SMBIOS_TYPE4_RECORD *Record, const PROCESSOR_STRINGS *Strings) {
  Record->Hdr.Type = SMBIOS_TYPE_PROCESSOR_INFORMATION;
  Record->Hdr.Length = sizeof(SMBIOS_TYPE4_RECORD);

  SMBIOS_STRING_SET Set = SmbiosStringSet(Record, sizeof(SMBIOS_TYPE4_RECORD));
  Record->SocketDesignation =
      SmbiosAppendString(&Set, Strings->SocketDesignation, sizeof(Strings->SocketDesignation));
  Record->ProcessorManufacturer = SmbiosAppendString(&Set, Strings->VendorScratch, Strings->VendorLength);
  Record->ProcessorVersion = SmbiosAppendString(&Set, Strings->Version, Strings->VersionLength);
  Record->SerialNumber = 0;
  Record->AssetTag = 0;
  Record->PartNumber = 0;

  Record->L1CacheHandle = SMBIOS_HANDLE_NONE;
  Record->L2CacheHandle = SMBIOS_HANDLE_NONE;
  Record->L3CacheHandle = SMBIOS_HANDLE_NONE;
}

static VOID FillProcessorRecordFields(SMBIOS_TYPE4_RECORD *Record, const PROCESSOR_INFO_ENTRY *Entry) {
  Record->ProcessorType = Entry->ProcessorType;
  Record->ProcessorFamily = Entry->ProcessorFamily;
  Record->ProcessorIdLow = Entry->ProcessorIdB;
  Record->ProcessorIdHigh = Entry->ProcessorIdA;
  Record->Voltage = Entry->Voltage;
  Record->ExternalClock = Entry->ExternalClock;
  Record->MaxSpeed = Entry->Speed;
  Record->CurrentSpeed = Entry->Speed;
  Record->Status = Entry->Status;
  Record->ProcessorUpgrade = Entry->ProcessorUpgrade;
  Record->CoreCount = Entry->CoreCount;
  Record->EnabledCoreCount = Entry->CoresEnabled;
  Record->ThreadCount = Entry->ThreadCount;
  Record->ProcessorCharacteristics = Entry->ProcessorCharacteristics;
  Record->ProcessorFamily2 = Entry->ProcessorFamily2;
  Record->CoreCount2 = Entry->CoreCount2;
  Record->EnabledCoreCount2 = Entry->CoresEnabled2;
  Record->ThreadCount2 = Entry->ThreadCount2;
}

EFI_STATUS PublishSocketRecords(UINT8 SocketIndex) {
  PROCESSOR_STRINGS Strings;
  GatherProcessorStrings(SocketIndex, &Strings);
  UINT16 Length = ProcessorRecordLength(&Strings);

  VOID *Buffer = nullptr;
  EFI_STATUS Status = AllocateRecord(Length, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Kept out of memory, as for the cache records.
  SMBIOS_TYPE4_RECORD *Record = static_cast<SMBIOS_TYPE4_RECORD *>(Buffer);
  DEBUG_LINE("processor record of ", LogDecimal{Length}, " bytes");

  FillProcessorRecordFields(Record, &ProcessorInfoBlock->Processor);
  FillProcessorRecordStrings(Record, &Strings);
  Record->Hdr.Handle = SMBIOS_HANDLE_ANY;

  Status = PublishCacheRecords(Record);
  if (EFI_ERROR(Status)) {
    BootServices->FreePool(Record);
    return Status;
  }

  [[maybe_unused]] EFI_STATUS Added = SmbiosTable->AddRecord(Record, Length);
  DEBUG_LINE("added type 4 length ", LogDecimal{Length}, ", handle the service's: ", LogStatus{Added});
  // The service is done with the buffer once AddRecord returns.
  return BootServices->FreePool(Record);
}
