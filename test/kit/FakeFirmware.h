// SPDX-License-Identifier: BSD-2-Clause-Patent
// A fake firmware for the C platform modules built for the host: an
// EFI_SMBIOS_PROTOCOL that behaves as OVMF's does (it chooses the lowest free
// handle from 0x0001 for SMBIOS_HANDLE_PI_RESERVED, refuses a handle in use,
// lists through GetNext every structure but the end-of-table one, by type
// where asked and with its producer, refuses a string of more than 63
// characters before SMBIOS 2.7, and republishes the whole table, end
// structure included, after each change, or on demand after a Remove only at
// the next Add), and the boot services the modules call, with UEFI's task
// priority levels and event groups: a signalled event's notification runs at
// once when the current TPL is below the event's, else when RestoreTPL drops
// below it. As PI has it, EFI_SMBIOS_PROTOCOL is called below TPL_NOTIFY:
// a call at TPL_NOTIFY or above fails the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SmbiosTableAdapter.h"

// UefiBootServicesTableLib's globals (the shim's), which the modules' C code
// reads: a world sets them to its own tables.
extern "C" EFI_SYSTEM_TABLE *gST;
extern "C" EFI_BOOT_SERVICES *gBS;

namespace fake {

// Lets a platform module run in a host test against tables of function pointers that lead back to
// one World. A test builds a World, fills it with Put, calls Start to publish the table and bind
// the adapter, and then inspects the World's structures, counters and events. The service
// functions are static, as C function pointers carry no object, and reach their World through
// Current. Add and Remove change Structures, Index and the published copy together. TPL changes
// and signals go through Dispatch, which decides when a notification runs.
struct CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

constexpr EFI_GUID SMBIOS_GUID = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID SMBIOS3_GUID = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
constexpr EFI_GUID SMBIOS_PROTOCOL_GUID = EFI_SMBIOS_PROTOCOL_GUID;
// UEFI's EFI_EVENT_GROUP_READY_TO_BOOT.
constexpr EFI_GUID READY_TO_BOOT_GUID = {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// Holds a table with nearly every handle in use: Put's record is 11 bytes, so 0xFEFF of them take
// 718,069 bytes of the 1,048,576.
constexpr UINTN PUBLISHED_SIZE = 0x100000;
constexpr UINTN TPL_APPLICATION = 4, TPL_CALLBACK = 8, TPL_NOTIFY = 16, TPL_HIGH_LEVEL = 31;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
// Only a marker to compare with, never dereferenced here. It differs from the handle Start gives
// the adapter, so the two producers can be told apart.
inline const EFI_HANDLE FIRMWARE_PRODUCER = reinterpret_cast<EFI_HANDLE>(0xF1F1);

typedef VOID(EFIAPI *EVENT_NOTIFY)(VOID *Event, VOID *Context);

// CreateEventEx fills the first six fields by position, so their order matters. Queued means
// signalled but not yet run; it is a flag, not a count, so signals that arrive while it is set
// lead to one notification.
struct Event {
  UINT32 Type;
  UINTN Tpl;
  EVENT_NOTIFY Notify;
  VOID *Context;
  bool InGroup;
  EFI_GUID Group;
  bool Queued = false;
  bool Closed = false;
};

// Handle repeats bytes 2 and 3 of Bytes, and Put and Add write both. Code that changes one must
// change the other.
struct Structure {
  UINT16 Handle;
  std::vector<UINT8> Bytes;
  EFI_HANDLE Producer = FIRMWARE_PRODUCER;
};

// A record of type Type: the formatted area (header and Extra zero bytes)
// and the strings, as a driver hands it over.
inline std::vector<UINT8> Record(UINT8 Type, std::vector<std::string> Strings, UINT8 Extra = 4) {
  std::vector<UINT8> Bytes(4 + Extra, 0);
  Bytes[0] = Type;
  // The length byte covers the formatted area alone, 4 + 4 = 8 by default. Extra may be at most
  // 251, or the sum no longer fits the byte.
  Bytes[1] = static_cast<UINT8>(Bytes.size());
  for (const std::string &Text : Strings) {
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    Bytes.push_back(0);
  }
  // A record ends in two NULs. With strings, the last string's own NUL is the first of them;
  // without, it has to be added here.
  if (Strings.empty()) {
    Bytes.push_back(0);
  }
  Bytes.push_back(0);
  return Bytes;
}

// Starts behind the formatted area, whose length is byte 1, and leaves out the last byte, the
// closing NUL. The empty string of a record without strings is dropped, so that record gives an
// empty list.
inline std::vector<std::string> StringsOf(const std::vector<UINT8> &Bytes) {
  std::vector<std::string> Strings;
  std::string Current;
  for (UINTN Index = Bytes[1]; Index + 1 < Bytes.size(); Index++) {
    if (Bytes[Index] == 0) {
      if (!Current.empty()) {
        Strings.push_back(Current);
      }
      Current.clear();
    } else {
      Current += static_cast<char>(Bytes[Index]);
    }
  }
  return Strings;
}

struct World;
// Set by World's constructor and cleared by its destructor, so only one World may exist at a time.
inline World *Current;

struct World {
  EFI_SMBIOS_PROTOCOL Protocol{};
  std::vector<Structure> Structures;  // in GetNext's order
  std::map<UINT16, UINTN> Index;      // handle -> position in Structures
  UINT16 EndHandle = 0xFEFF;
  bool Smbios3 = true;
  bool KeepNextFailedAdd = false;  // the next Add adds the record, then fails
  bool RefuseNextAdd = false;      // the next Add fails and adds nothing
  bool RepublishLate = false;      // a Remove leaves the published copy as it was, until the next Add
  UINTN FailingCreateEvent = 0;    // the n-th CreateEventEx from now fails (0: none)
  bool RefuseInstall = false;      // InstallProtocolInterface fails
  UINTN Adds = 0;
  long PoolOutstanding = 0;
  bool FailAllocations = false;
  // Called from inside the next Add or GetNext, as an event or an interrupt
  // would come in the middle of a caller's operation.
  std::function<VOID()> DuringNextCall;
  // The lowest and the highest TPL any SMBIOS protocol call ran at.
  UINTN LowestSmbiosTpl = TPL_HIGH_LEVEL;
  UINTN HighestSmbiosTpl = 0;
  UINTN SmbiosCallsAtNotify = 0;

  UINTN Tpl = TPL_APPLICATION;
  std::vector<Event *> Events;
  std::vector<std::pair<const EFI_GUID *, VOID *>> Installed;

  EFI_BOOT_SERVICES Bs{};
  EFI_SYSTEM_TABLE St{};
  CONFIGURATION_TABLE Config{};
  UINT8 Entry[0x20]{};
  UINT8 *Published = nullptr;  // below 4 GiB, for the 2.x entry point's 32-bit address

  explicit World(UINT8 Major = 3, UINT8 Minor = 0) {
    Current = this;
    Protocol = {Add, nullptr, Remove, GetNext, Major, Minor};
    Bs.LocateProtocol = LocateProtocol;
    Bs.AllocatePool = AllocatePool;
    Bs.FreePool = FreePool;
    Bs.CopyMem = CopyMem;
    Bs.SetMem = SetMem;
    Bs.RaiseTPL = reinterpret_cast<VOID *>(RaiseTpl);
    Bs.RestoreTPL = reinterpret_cast<VOID *>(RestoreTpl);
    Bs.CreateEventEx = reinterpret_cast<VOID *>(CreateEventEx);
    Bs.SignalEvent = reinterpret_cast<VOID *>(SignalEvent);
    Bs.CloseEvent = reinterpret_cast<VOID *>(CloseEvent);
    Bs.InstallProtocolInterface = reinterpret_cast<VOID *>(InstallProtocolInterface);
    St.BootServices = &Bs;
    St.NumberOfTableEntries = 1;
    St.ConfigurationTable = &Config;
    gST = &St;
    gBS = &Bs;
    Published = static_cast<UINT8 *>(
        mmap(nullptr, PUBLISHED_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    EXPECT_NE(Published, MAP_FAILED);
  }
  ~World() {
    EXPECT_EQ(SmbiosCallsAtNotify, 0u) << "EFI_SMBIOS_PROTOCOL calls at TPL_NOTIFY or above";
    munmap(Published, PUBLISHED_SIZE);
    for (Event *E : Events) {
      delete E;
    }
    Current = nullptr;
  }

  // Binds the adapter to this world, with no reservation left from another.
  VOID Start() {
    Publish();
    ASSERT_EQ(SmbiosTableAdapterInit(reinterpret_cast<EFI_HANDLE>(0x1234)), EFI_SUCCESS);
    SmbiosTableAdapterReleaseReservations();
  }

  // Adds a structure directly, without the protocol: Adds, the TPL record and DuringNextCall are
  // untouched. Handle must not be in the table yet, or Index would find only the newer one.
  // Republishing is optional because each Publish copies the whole table, which is slow when
  // thousands are put.
  VOID Put(UINT16 Handle, UINT8 Type = 1, bool Republish = false) {
    std::vector<UINT8> Bytes = Record(Type, {"x"});
    Bytes[2] = Handle & 0xFF;
    Bytes[3] = Handle >> 8;
    Index[Handle] = Structures.size();
    Structures.push_back({Handle, Bytes});
    if (Republish) {
      Publish();
    }
  }

  // The pointer refers into Structures, so it is valid only until the next structure is added or
  // removed.
  Structure *Find(UINT16 Handle) {
    auto It = Index.find(Handle);
    return It == Index.end() ? nullptr : &Structures[It->second];
  }

  VOID Reindex() {
    Index.clear();
    for (UINTN At = 0; At < Structures.size(); At++) {
      Index[Structures[At].Handle] = At;
    }
  }

  // Writes the structures back to back, then the 6-byte end structure, which is in neither
  // Structures nor Index. The entry point gets its anchor, size and address; its other bytes stay
  // zero.
  VOID Publish() {
    UINTN At = 0;
    for (const Structure &S : Structures) {
      std::memcpy(Published + At, S.Bytes.data(), S.Bytes.size());
      At += S.Bytes.size();
    }
    const UINT8 End[] = {127, 4, static_cast<UINT8>(EndHandle & 0xFF), static_cast<UINT8>(EndHandle >> 8), 0, 0};
    std::memcpy(Published + At, End, sizeof(End));
    At += sizeof(End);
    std::memset(Entry, 0, sizeof(Entry));
    if (Smbios3) {
      std::memcpy(Entry, "_SM3_", 5);
      UINT32 Size = static_cast<UINT32>(At);
      UINT64 Address = reinterpret_cast<UINTN>(Published);
      std::memcpy(Entry + 0x0C, &Size, 4);
      std::memcpy(Entry + 0x10, &Address, 8);
      Config = {SMBIOS3_GUID, Entry};
    } else {
      std::memcpy(Entry, "_SM_", 4);
      // The 2.x length field has 16 bits, so a table published this way must stay below 64 KiB.
      UINT16 Size = static_cast<UINT16>(At);
      UINT32 Address = static_cast<UINT32>(reinterpret_cast<UINTN>(Published));
      std::memcpy(Entry + 0x16, &Size, 2);
      std::memcpy(Entry + 0x18, &Address, 4);
      Config = {SMBIOS_GUID, Entry};
    }
  }

  // Which handles the table holds, end structure aside, in GetNext's order;
  // of one type only, when Type is given.
  std::vector<UINT16> Handles(int Type = -1) const {
    std::vector<UINT16> Found;
    for (const Structure &S : Structures) {
      if (Type < 0 || S.Bytes[0] == Type) {
        Found.push_back(S.Handle);
      }
    }
    return Found;
  }

  VOID NoteSmbiosCall() {
    SmbiosCallsAtNotify += Tpl >= TPL_NOTIFY;
    LowestSmbiosTpl = std::min(LowestSmbiosTpl, Tpl);
    HighestSmbiosTpl = std::max(HighestSmbiosTpl, Tpl);
    if (DuringNextCall) {
      std::function<VOID()> Call = DuringNextCall;
      DuringNextCall = nullptr;
      Call();
    }
  }

  // Runs every queued notification above the current TPL, highest first.
  VOID Dispatch() {
    // The list is searched afresh after each notification, which may create, signal or close
    // events. With Tpl 4 and events queued at 8 and 16, the one at 16 runs first; at equal levels
    // the older event does.
    for (;;) {
      Event *Next = nullptr;
      for (Event *E : Events) {
        if (E->Queued && !E->Closed && E->Tpl > Tpl && (Next == nullptr || E->Tpl > Next->Tpl)) {
          Next = E;
        }
      }
      if (Next == nullptr) {
        return;
      }
      // Cleared before Notify so that a notification can signal its own event again.
      Next->Queued = false;
      UINTN Saved = Tpl;
      Tpl = Next->Tpl;
      Next->Notify(Next, Next->Context);
      Tpl = Saved;
    }
  }

  // What the firmware does for an event group: BDS signals ReadyToBoot so.
  VOID SignalGroup(const EFI_GUID &Group) {
    // All members are queued before any runs, so their levels decide the order, not their
    // creation.
    for (Event *E : Events) {
      if (E->InGroup && !E->Closed && std::memcmp(&E->Group, &Group, sizeof(EFI_GUID)) == 0) {
        E->Queued = true;
      }
    }
    Dispatch();
  }

  // Lets a test see whether a module closed the events it created.
  UINTN OpenEvents() const {
    return std::count_if(Events.begin(), Events.end(), [](const Event *E) { return !E->Closed; });
  }

  template <typename Interface> Interface *InstalledInterface(const EFI_GUID &Guid) const {
    for (const auto &[Protocol, Pointer] : Installed) {
      if (std::memcmp(Protocol, &Guid, sizeof(EFI_GUID)) == 0) {
        return static_cast<Interface *>(Pointer);
      }
    }
    return nullptr;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
    if (std::memcmp(Protocol, &SMBIOS_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
      *Interface = &Current->Protocol;
      return EFI_SUCCESS;
    }
    for (const auto &[Guid, Pointer] : Current->Installed) {
      if (std::memcmp(Protocol, Guid, sizeof(EFI_GUID)) == 0) {
        *Interface = Pointer;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *, const EFI_GUID *Protocol, UINT32, VOID *Interface) {
    if (Current->RefuseInstall) {
      return EFI_OUT_OF_RESOURCES;
    }
    Current->Installed.push_back({Protocol, Interface});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    if (Current->FailAllocations) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = std::malloc(Size);
    Current->PoolOutstanding++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    std::free(Buffer);
    Current->PoolOutstanding--;
    return EFI_SUCCESS;
  }
  static VOID EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
    std::memmove(Destination, Source, Length);
  }
  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

  static UINTN EFIAPI RaiseTpl(UINTN New) {
    UINTN Old = Current->Tpl;
    EXPECT_GE(New, Old) << "RaiseTPL below the current TPL";
    Current->Tpl = New;
    return Old;
  }
  static VOID EFIAPI RestoreTpl(UINTN Old) {
    EXPECT_LE(Old, Current->Tpl) << "RestoreTPL above the current TPL";
    Current->Tpl = Old;
    Current->Dispatch();
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, UINTN Tpl, EVENT_NOTIFY Notify, VOID *Context,
                                         const EFI_GUID *Group, VOID **Out) {
    if ((Type & EVT_NOTIFY_SIGNAL) != 0 && Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Current->FailAllocations || (Current->FailingCreateEvent != 0 && --Current->FailingCreateEvent == 0)) {
      return EFI_OUT_OF_RESOURCES;
    }
    Event *E = new Event{Type, Tpl, Notify, Context, Group != nullptr, Group != nullptr ? *Group : EFI_GUID{}};
    Current->Events.push_back(E);
    *Out = E;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SignalEvent(VOID *Handle) {
    Event *E = static_cast<Event *>(Handle);
    if (E->InGroup) {
      for (Event *Member : Current->Events) {
        if (Member->InGroup && !Member->Closed && std::memcmp(&Member->Group, &E->Group, sizeof(EFI_GUID)) == 0) {
          Member->Queued = true;
        }
      }
    } else {
      E->Queued = true;
    }
    Current->Dispatch();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CloseEvent(VOID *Handle) {
    Event *E = static_cast<Event *>(Handle);
    E->Closed = true;
    E->Queued = false;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle,
                               EFI_SMBIOS_TABLE_HEADER *Header) {
    World &W = *Current;
    W.NoteSmbiosCall();
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Header);
    UINTN Size = Header->Length;
    // Looks for the two NULs behind the formatted area. For Record(7, {"L1 CACHE"}) the text fills
    // bytes 8 to 15, the search stops at 16, and the size is 16 + 2 = 18.
    while (Bytes[Size] != 0 || Bytes[Size + 1] != 0) {
      Size++;
    }
    Size += 2;
    std::vector<UINT8> Copy(Bytes, Bytes + Size);
    if (W.Protocol.MajorVersion < 2 || (W.Protocol.MajorVersion == 2 && W.Protocol.MinorVersion < 7)) {
      for (const std::string &Text : StringsOf(Copy)) {
        if (Text.size() > 63) {
          return EFI_INVALID_PARAMETER;
        }
      }
    }
    // A record refused for a long string returns earlier, so this flag then waits for the next
    // Add.
    if (W.RefuseNextAdd) {
      W.RefuseNextAdd = false;
      return EFI_OUT_OF_RESOURCES;
    }
    if (*Handle == SMBIOS_HANDLE_PI_RESERVED) {
      // With 0x0001 in use and EndHandle 0x0002, the caller gets 0x0003. The end structure is
      // tested separately because Find does not know it.
      for (*Handle = 1; W.Find(*Handle) != nullptr || *Handle == W.EndHandle; ++*Handle) {
      }
    } else if (W.Find(*Handle) != nullptr || *Handle == W.EndHandle) {
      return EFI_ALREADY_STARTED;
    }
    Copy[2] = *Handle & 0xFF;
    Copy[3] = *Handle >> 8;
    W.Index[*Handle] = W.Structures.size();
    W.Structures.push_back({*Handle, Copy, Producer});
    W.Adds++;
    W.Publish();
    // Tested only after the record is stored and published, so the caller sees an error while the
    // table has changed.
    if (W.KeepNextFailedAdd) {
      W.KeepNextFailedAdd = false;
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Remove(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE Handle) {
    World &W = *Current;
    W.NoteSmbiosCall();
    for (auto It = W.Structures.begin(); It != W.Structures.end(); ++It) {
      if (It->Handle == Handle) {
        W.Structures.erase(It);
        W.Reindex();
        if (!W.RepublishLate) {
          W.Publish();
        }
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  // SMBIOS_HANDLE_PI_RESERVED starts the listing, and each result's handle continues it. A handle
  // that has been removed gives EFI_NOT_FOUND, so a caller that removes while listing must start
  // over. Record points at the stored bytes, not at a copy.
  static EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                                   EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer) {
    World &W = *Current;
    W.NoteSmbiosCall();
    UINTN Next = 0;
    if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
      auto It = W.Index.find(*Handle);
      if (It == W.Index.end()) {
        return EFI_NOT_FOUND;
      }
      Next = It->second + 1;
    }
    // A null Type matches each structure. With types 1, 4, 1 under handles 1, 2, 3, asking for
    // type 1 after handle 1 gives handle 3.
    while (Next < W.Structures.size() && Type != nullptr && W.Structures[Next].Bytes[0] != *Type) {
      Next++;
    }
    if (Next >= W.Structures.size()) {
      return EFI_NOT_FOUND;
    }
    *Handle = W.Structures[Next].Handle;
    *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(W.Structures[Next].Bytes.data());
    if (Producer != nullptr) {
      *Producer = W.Structures[Next].Producer;
    }
    return EFI_SUCCESS;
  }
};

} // namespace fake
