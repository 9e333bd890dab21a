/** @file
  The processor's identification from CPUID.

  Its vendor and family, the leaves it has, its signature and features, its
  brand string and the SMBIOS processor family that string names, and the
  processor entry that carries them with the socket's counts.

  Copyright (c) 2026, ProcessorSmbiosDxe contributors. All rights reserved.<BR>
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "CpuidDecodeInternal.h"

//
// AMD's Zen families, 17h to 1Ah, and Hygon's Zen-derived 18h are SMBIOS's
// Zen. Every other family an x86-64 processor reports spans several SMBIOS
// families (Intel's 06h and 0Fh, AMD's 0Fh, 10h and 15h) or has none of its
// own: it is named from the brand string (mBrandFamilies).
//
#define FAMILY_ZEN_FIRST  0x17
#define FAMILY_ZEN_LAST   0x1A
#define SMBIOS_ZEN        0x006B
#define FAMILY_OTHER      0x0001

//
// The brand string's words for SMBIOS processor families, each a code then
// the key, the more specific key first; a key is matched in any case, with
// the brand's marks, (R), (TM) and the like, skipped. Keys are as short as
// tells the families apart in this order: " i7" is Core i7's (the brand
// reads "Core(TM) i7"), "2 Duo" Core 2 Duo's, "n D " Celeron D's (Xeon D is
// matched first), "m D " Pentium D's, "m II" Phenom II's, " FX" AMD FX's
// (Athlon 64 FX is matched first). Kept as one string so that the table
// holds no address the loader would have to relocate.
//
STATIC CONST CHAR8  CPUID_DECODE_BYTES  mBrandFamilies[] =
  "\xB3" "Xeon\0"
  "\xCE" " i3\0"       "\xCD" " i5\0"       "\xC6" " i7\0"       "\xCF" " i9\0"
  "\xBF" "2 Duo\0"     "\xC2" "2 Quad\0"
  "\xBA" "n D \0"      "\x0F" "Celeron\0"
  "\xB2" "ium 4\0"     "\xBB" "m D \0"      "\x0B" "Pentium\0"
  "\x2B" "Atom\0"
  "\x84" "Opteron\0"   "\xED" "hlon II\0"   "\x83" "hlon 64\0"   "\x1D" "Athlon\0"
  "\xEC" "m II\0"      "\x85" "Sempron\0"   "\x3F" " FX\0";

/**
  The boot processor's identification: which leaves there are, its vendor,
  family, leaf 1 and leaf 80000001h, into Decoder.

  @param[in, out]  Decoder  The decoder, its Processor the boot processor.
**/
VOID
EFIAPI
ReadIdentity (
  IN OUT DECODER  *Decoder
  )
{
  CPUID_REGISTERS  *Answer;
  UINT32           Family;

  //
  // Leaves 0 and 80000000h say which leaves there are.
  //
  Decoder->MaxExtendedLeaf = CPUID_EXTENDED_BASE;
  Answer                   = Cpuid (Decoder, 0);
  Decoder->MaxLeaf         = Answer->Eax;
  //
  // "AuthenticAMD", or "HygonGenuine": Hygon's processors are AMD's design
  // and answer AMD's leaves. The first four characters tell them from
  // every other vendor's.
  //
  Decoder->Amd = (BOOLEAN)((Answer->Ebx == 0x68747541) || (Answer->Ebx == 0x6F677948));

  Cpuid (Decoder, CPUID_EXTENDED_BASE);
  Decoder->MaxExtendedLeaf = (Answer->Eax >> 16) == (CPUID_EXTENDED_BASE >> 16) ? Answer->Eax : 0;
  Decoder->Leaf1           = *Cpuid (Decoder, 1);
  Family                   = (Decoder->Leaf1.Eax >> 8) & 0xF;
  if (Family == 0xF) {
    Family += (UINT8)(Decoder->Leaf1.Eax >> 20);
  }

  Decoder->Family    = Family;
  Decoder->Extended1 = *Cpuid (Decoder, 0x80000001);
}

/**
  The brand string of leaves 80000002h-80000004h without its leading and
  trailing spaces; empty where those leaves are absent (they read zeros).

  @param[in, out]  Decoder  The decoder, its Processor the boot processor.
  @param[out]      Version  The zero-filled version area, 48 characters and
                            a NUL at most.
**/
STATIC
VOID
EFIAPI
ReadBrandString (
  IN OUT DECODER  *Decoder,
  OUT    CHAR8    *Version
  )
{
  CPUID_REGISTERS  Brand[4];
  CONST CHAR8      *From;
  UINTN            Length;
  UINT32           Leaf;

  //
  // x86 keeps the first character in the lowest byte. 48 characters at
  // most, and a NUL after them.
  //
  for (Leaf = 0; Leaf < 3; Leaf++) {
    Brand[Leaf] = *Cpuid (Decoder, 0x80000002 + Leaf);
  }

  Brand[3].Eax = 0;
  for (From = (CONST CHAR8 *)Brand; *From == ' '; From++) {
  }

  for (Length = 0; From[Length] != '\0'; Length++) {
    Version[Length] = From[Length];
  }

  while (Length != 0 && Version[Length - 1] == ' ') {
    Version[--Length] = '\0';
  }
}

/**
  SMBIOS's processor family of a brand string.

  @param[in]  Brand  The brand string.

  @return  The code of the first key it holds whatever the case (some
           brands are upper case: "INTEL(R) XEON(R) SILVER 4514Y"), its
           marks skipped ("(R)", "(TM)", any parenthesis), else Other.
**/
STATIC
UINT16
EFIAPI
BrandFamily (
  IN CONST CHAR8  *Brand
  )
{
  CONST CHAR8  *Row;
  CONST CHAR8  *From;
  CONST CHAR8  *At;
  CONST CHAR8  *Wanted;

  for (Row = mBrandFamilies; *Row != '\0'; Row = Wanted + 1) {
    for (From = Brand; ; From++) {
      At     = From;
      Wanted = Row + 1;
      while (*Wanted != '\0') {
        if (*At == '(') {
          while (*At != '\0' && *At++ != ')') {
          }
        } else if ((*At != '\0') && ((*At | 0x20) == (*Wanted | 0x20))) {
          At++;
          Wanted++;
        } else {
          break;
        }
      }

      if (*Wanted == '\0') {
        return (UINT8)*Row;
      }

      if (*From == '\0') {
        break;
      }
    }

    while (*Wanted != '\0') {
      Wanted++;
    }
  }

  return FAMILY_OTHER;
}

/**
  The processor entry of Block from the identification and the counts.

  @param[in, out]  Decoder  The decoder, the socket counted.
  @param[out]      Block    The block whose processor entry is filled.
**/
VOID
EFIAPI
FillProcessorEntry (
  IN OUT DECODER                  *Decoder,
  OUT    PROCESSOR_INFO_BLOCK_L3  *Block
  )
{
  CPUID_REGISTERS       *Answer;
  PROCESSOR_INFO_ENTRY  *Entry;
  UINT32                Threads;
  UINT32                Cores;
  UINT16                Characteristics;

  Threads = Decoder->Threads;
  Cores   = Decoder->Cores;

  Entry                   = &Block->Info.Processor;
  Entry->ProcessorType    = 0x03;
  Entry->ProcessorFamily  = 0xFE;
  Entry->ProcessorIdA     = Decoder->Leaf1.Edx;
  Entry->ProcessorIdB     = Decoder->Leaf1.Eax;
  Answer                  = Cpuid (Decoder, 0x16);
  Entry->Speed            = (UINT16)Answer->Eax;
  Entry->ExternalClock    = (UINT16)Answer->Ecx;
  Entry->Status           = 0x41;
  Entry->ProcessorUpgrade = 0x06;
  //
  // SMBIOS reserves FFFFh in the 16-bit counts.
  //
  Entry->CoreCount     = (UINT8)(Cores > 0xFF ? 0xFF : Cores);
  Entry->CoresEnabled  = Entry->CoreCount;
  Entry->ThreadCount   = (UINT8)(Threads > 0xFF ? 0xFF : Threads);
  Entry->CoreCount2    = (UINT16)(Cores > 0xFFFE ? 0xFFFE : Cores);
  Entry->CoresEnabled2 = Entry->CoreCount2;
  Entry->ThreadCount2  = (UINT16)(Threads > 0xFFFE ? 0xFFFE : Threads);

  Characteristics = 0;
  if ((Decoder->Extended1.Edx & (1u << 29)) != 0) {
    Characteristics |= 1u << 2;   // 64-bit capable
  }

  if (Cores > 1) {
    Characteristics |= 1u << 3;   // multi-core
  }

  if (Threads > Cores) {
    Characteristics |= 1u << 4;   // hardware threads
  }

  if ((Decoder->Extended1.Edx & (1u << 20)) != 0) {
    Characteristics |= 1u << 5;   // execute protection
  }

  if (((Decoder->Leaf1.Ecx & (1u << 5)) != 0) || ((Decoder->Extended1.Ecx & (1u << 2)) != 0)) {
    Characteristics |= 1u << 6;   // enhanced virtualization: VMX or SVM
  }

  Entry->ProcessorCharacteristics = Characteristics;
  ReadBrandString (Decoder, Entry->Version);
  Entry->ProcessorFamily2 = (Decoder->Amd && (Decoder->Family >= FAMILY_ZEN_FIRST) && (Decoder->Family <= FAMILY_ZEN_LAST))
                            ? SMBIOS_ZEN : BrandFamily (Entry->Version);
}
