# SPDX-License-Identifier: BSD-2-Clause-Patent
# Sourced by the commands in tools/: installs the Debian packages the build,
# the tests and the firmware runs need, when any is missing.

DEPS_PACKAGES=(
  cmake make clang clang-14 lld lld-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest valgrind python3
  qemu-system-x86 ovmf dmidecode sbsigntool openssl uefitool-cli dosfstools mtools gnu-efi
  build-essential uuid-dev nasm dpkg-dev acpica-tools
)

require_packages() {
  local missing=()
  local pkg
  for pkg in "${DEPS_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
