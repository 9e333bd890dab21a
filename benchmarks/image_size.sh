#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Size of the driver image: bytes on disk, section table, the debug image and
# the L3 image beside it (within the same budget),
# and OVMF's own SMBIOS platform driver for comparison, taken out of Debian's
# flash image (OVMF_CODE, default $OVMF_DIR or /usr/share/OVMF, OVMF_CODE_4M.fd) and measured
# in the same run. Exits 1 when the release image or the L3 image is over budget.
#
#   benchmarks/image_size.sh BUILD_DIR [BUDGET_BYTES]     (budget 2048)
set -eu

usage() { sed -n '3,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
case ${1:-} in -h | --help) usage; exit 0 ;; esac
if [ $# -lt 1 ]; then
  usage >&2
  exit 2
fi
image=$1/ProcessorSmbiosDxe.efi
budget=${2:-2048}
[ -f "$image" ] || { echo "no image at $image" >&2; exit 2; }

u() { od -An -t u$2 -j $1 -N $2 "$image" | tr -d ' \n'; }
hex() { printf '0x%X' "$1"; }

# Sets size, pe, sections, optsize, opt, headers, salign, falign and nx for
# the PE32+ image $image.
measure() {
  size=$(stat -c %s "$image")
  pe=$(u 60 4)
  sections=$(u $((pe + 6)) 2)
  optsize=$(u $((pe + 20)) 2)
  opt=$((pe + 24))
  headers=$(u $((opt + 60)) 4)
  salign=$(u $((opt + 32)) 4)
  falign=$(u $((opt + 36)) 4)
  local dll
  dll=$(u $((opt + 70)) 2)
  nx=no
  if [ $((dll & 0x100)) -ne 0 ]; then nx=yes; fi
}
measure

flags() {
  local c=$1 f=""
  [ $((c & 0x40000000)) -ne 0 ] && f+=R || f+=-
  [ $((c & 0x80000000)) -ne 0 ] && f+=W || f+=-
  [ $((c & 0x20000000)) -ne 0 ] && f+=X || f+=-
  printf '%s %s' "$f" "$(hex $c)"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
echo "ProcessorSmbiosDxe ${version:-(no version: $1 has no CMakeCache.txt)}, measured $(date -u +%F) on $(uname -m), $(nproc) cores"
echo "ProcessorSmbiosDxe.efi: $size bytes on disk (budget $budget)"
echo "headers $headers bytes; section alignment $salign, file alignment $falign; NX_COMPAT $nx"
echo
printf '%-8s %12s %10s %s\n' section virtual raw flags
table=$((opt + optsize))
padding=0
for ((i = 0; i < sections; i++)); do
  at=$((table + 40 * i))
  name=$(dd if="$image" bs=1 skip=$at count=8 status=none | tr -d '\0')
  virtual=$(u $((at + 8)) 4)
  raw=$(u $((at + 16)) 4)
  printf '%-8s %12s %10s %s\n' "$name" "$virtual" "$raw" "$(flags $(u $((at + 36)) 4))"
  [ "$raw" -gt "$virtual" ] && padding=$((padding + raw - virtual))
done
echo "file alignment padding in sections: $padding bytes (room for growth at this size)"
echo
ours=("$size" "$salign" "$nx")
ovmf=${OVMF_CODE:-${OVMF_DIR:-/usr/share/OVMF}/OVMF_CODE_4M.fd}
theirs=$(mktemp)
trap 'rm -f "$theirs"' EXIT
ffs=$(python3 -B "$(dirname "$0")/../tools/lib/ovmf_driver.py" --ui SmbiosPlatformDxe \
      --pe32-out "$theirs" "$ovmf")
image=$theirs
measure
printf '%-44s %8s %10s %s\n' image bytes 'sect.align' NX
printf '%-44s %8s %10s %s\n' "ProcessorSmbiosDxe.efi (this build)" "${ours[@]}"
# The debug image beside it (build/debug/, logging on port 0x402); the
# budget is the release image's alone.
debug_image=$1/debug/ProcessorSmbiosDxe.efi
if [ -f "$debug_image" ]; then
  printf '%-44s %8s %10s %s\n' "debug/ProcessorSmbiosDxe.efi (no budget)" "$(stat -c %s "$debug_image")" "" ""
fi
# The L3 image beside it (build/l3/), within the same budget.
l3_image=$1/l3/ProcessorSmbiosDxe.efi
l3_size=0
if [ -f "$l3_image" ]; then
  l3_size=$(stat -c %s "$l3_image")
  printf '%-44s %8s %10s %s\n' "l3/ProcessorSmbiosDxe.efi (the L3 image)" "$l3_size" "" ""
fi
printf '%-44s %8s %10s %s\n' "SmbiosPlatformDxe (PE32 in $(basename "$ovmf"))" "$size" "$salign" "$nx"
echo "SmbiosPlatformDxe's firmware file in OVMF's DXE volume: $ffs bytes"
size=${ours[0]}

if [ "$size" -gt "$budget" ]; then
  echo "over budget by $((size - budget)) bytes" >&2
  exit 1
fi
if [ "$l3_size" -gt "$budget" ]; then
  echo "the L3 image is over budget by $((l3_size - budget)) bytes" >&2
  exit 1
fi
