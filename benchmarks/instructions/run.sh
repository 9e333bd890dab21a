#!/usr/bin/env bash
# The driver's own instructions per load, counted with callgrind on the host
# bench, with the per-function breakdown.
#
#   benchmarks/instructions/run.sh BUILD_DIR
#
# Counts the instructions executed between entry to and return from
# DriverEntryPoint that belong to code in driver/, records/ and include/; the
# bench's fake services, libc and the dynamic linker they call into are left
# out. The driver is built with -Os as in the image. Exits 1 when the figure
# is over the budget, 2 when it cannot be measured.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
program="$build/benchmarks/instructions/instructions_load"
budget=1500

for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "error: $tool not found (Debian package valgrind)" >&2; exit 2; }
done
[ -x "$program" ] || { echo "error: $program is not built (cmake --build $build --target instructions_load)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Writes "TOTAL n" and then "n function" lines, largest first, to $work/$1.txt.
count() {
  local world="$1"
  if ! valgrind --tool=callgrind --toggle-collect=DriverEntryPoint \
      --callgrind-out-file="$work/$world.out" "$program" "$world" >"$work/$world.log" 2>&1; then
    cat "$work/$world.log" >&2
    echo "error: the load in the $world world failed under callgrind" >&2
    exit 2
  fi
  # From /, so the annotation names files by their absolute paths.
  (cd / && callgrind_annotate --inclusive=no --threshold=100 --auto=no "$work/$world.out") |
    awk -v root="$root" '
      /^ *[0-9][0-9,]* \( *[0-9.]+%\) +\// {
        ir = $1; gsub(",", "", ir)
        rest = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", rest)
        file = substr(rest, 1, index(rest, ":") - 1)
        fn = substr(rest, index(rest, ":") + 1); sub(/ \[[^]]*\]$/, "", fn)
        if (index(file, root "/driver/") == 1 || index(file, root "/records/") == 1 ||
            index(file, root "/include/") == 1) {
          byfn[fn] += ir; total += ir
        }
      }
      END {
        print "TOTAL", total + 0
        for (fn in byfn) print byfn[fn], fn | "sort -rn"
      }' >"$work/$world.txt"
}

grouped() {
  local n="$1" out=""
  while [ ${#n} -gt 3 ]; do out=",${n: -3}$out"; n="${n:0:${#n}-3}"; done
  echo "$n$out"
}

count rich
count leaf0-vendor
figure="$(awk '/^TOTAL/ { print $2 }' "$work/rich.txt")"
fallback="$(awk '/^TOTAL/ { print $2 }' "$work/leaf0-vendor.txt")"

echo "Driver instructions per load: $(grouped "$figure") (budget $(grouped "$budget"))"
echo "  callgrind Ir inside DriverEntryPoint, code in driver/, records/ and include/ only"
echo "  driver compiled -Os as in the image (no LTO), host x86-64; bench's default rich world"
echo
printf '%8s  %s\n' Ir function
awk '!/^TOTAL/ { ir = $1; $1 = ""; printf "%8d %s\n", ir, $0 }' "$work/rich.txt"
echo
echo "Not budgeted: with the vendor only in CPUID leaf 0 (leaf 0x80000000 empty): $(grouped "$fallback")"
awk '!/^TOTAL/ { ir = $1; $1 = ""; printf "%8d %s\n", ir, $0 }' "$work/leaf0-vendor.txt" | head -3

if [ "$figure" -eq 0 ]; then
  echo "error: no driver instructions counted; is DriverEntryPoint still the entry point's name?" >&2
  exit 2
fi
if [ "$figure" -gt "$budget" ]; then
  echo "OVER BUDGET: $(grouped "$figure") > $(grouped "$budget") instructions per load" >&2
  exit 1
fi
