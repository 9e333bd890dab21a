/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * The init program of record.py's initramfs: pins itself to CPU 0, prints
 * every CPUID leaf and subleaf that leaves 0 and 80000000h report as
 * "C leaf subleaf eax ebx ecx edx" lines on the console, and powers off.
 * Freestanding x86-64 Linux: no libc, system calls by hand.
 */

typedef unsigned int u32;

static long Syscall(long Number, long A, long B, long C, long D) {
  long Result;
  register long R10 __asm__("r10") = D;
  __asm__ volatile("syscall" : "=a"(Result) : "a"(Number), "D"(A), "S"(B), "d"(C), "r"(R10) : "rcx", "r11", "memory");
  return Result;
}

static void Cpuid(u32 Leaf, u32 Subleaf, u32 *Registers) {
  __asm__ volatile("cpuid"
                   : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]), "=d"(Registers[3])
                   : "a"(Leaf), "c"(Subleaf));
}

static char Text[1 << 16];
static unsigned Length;

static void Hex(u32 Value) {
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    Text[Length++] = "0123456789abcdef"[(Value >> Shift) & 0xF];
  }
}

static void Line(u32 Leaf, u32 Subleaf, const u32 *Registers) {
  Text[Length++] = 'C';
  Text[Length++] = ' ';
  Hex(Leaf);
  Text[Length++] = ' ';
  Hex(Subleaf);
  for (int Index = 0; Index < 4; Index++) {
    Text[Length++] = ' ';
    Hex(Registers[Index]);
  }
  Text[Length++] = '\n';
}

/* Subleaves until the leaf's own end mark: leaf 4's and 8000001Dh's cache
 * type 0, 0Bh's and 1Fh's level type 0; two of the other indexed leaves. */
static void Leaf(u32 Number) {
  u32 Registers[4];
  for (u32 Subleaf = 0; Subleaf < 64; Subleaf++) {
    Cpuid(Number, Subleaf, Registers);
    Line(Number, Subleaf, Registers);
    if (Number == 4 || Number == 0x8000001D) {
      if ((Registers[0] & 0x1F) == 0) return;
    } else if (Number == 0xB || Number == 0x1F) {
      if (((Registers[2] >> 8) & 0xFF) == 0) return;
    } else if (!(Number == 7 || Number == 0xD || Number == 0x12 || Number == 0x14) || Subleaf == 1) {
      return;
    }
  }
}

void _start(void) {
  unsigned long Cpu0 = 1;
  u32 Registers[4];
  Syscall(203, 0, sizeof(Cpu0), (long)&Cpu0, 0); /* sched_setaffinity */
  Cpuid(0, 0, Registers);
  for (u32 Number = 0, Max = Registers[0]; Number <= Max && Number < 0x40; Number++) Leaf(Number);
  Cpuid(0x80000000, 0, Registers);
  if (Registers[0] >= 0x80000000 && Registers[0] < 0x80000040) {
    for (u32 Number = 0x80000000, Max = Registers[0]; Number <= Max; Number++) Leaf(Number);
  }
  Syscall(1, 1, (long)Text, Length, 0);                          /* write to the console */
  Syscall(169, 0xfee1dead, 672274793, 0x4321fedc, 0);            /* reboot: power off */
  for (;;) {
  }
}
