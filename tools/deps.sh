# SPDX-License-Identifier: BSD-2-Clause-Patent
# Sourced by the commands in tools/: installs the Debian packages the build,
# the tests and the firmware runs need, when any is missing. This is the one
# list; every command checks all of it, so that whichever runs first on a
# fresh machine leaves it able to configure, build and boot.

# The toolchain by the names each release points at its default clang (14 on
# Debian 12, 19 on Debian 13): the build finds whichever clang, lld-link and
# compiler runtime these bring.
DEPS_PACKAGES=(
  cmake make clang lld libclang-rt-dev
  libgtest-dev libgmock-dev googletest valgrind python3
  qemu-system-x86 ovmf dmidecode sbsigntool openssl uefitool-cli dosfstools mtools gnu-efi
  build-essential uuid-dev nasm dpkg-dev acpica-tools
)

# The installed packages among those named, one query for all of them (a
# package dpkg has never heard of is simply not listed).
deps_installed() {
  local name status
  while read -r name status; do
    [ "$status" = "install ok installed" ] && printf '%s\n' "$name"
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null)
}

# apt-get's own lines, shortened to what it fetches and what it sets up, as
# they come; everything is kept in the log for a failure.
deps_show_apt() {
  local log=$1 line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      "Need to get "* | "After this operation"*) echo "  $line" ;;
      "Setting up "*) line=${line#Setting up }; echo "  set up ${line% ...}" ;;
    esac
  done
}

# The releases whose package names the list holds.
DEPS_RELEASES="debian 12, debian 13"

# "ID VERSION_ID" of the running system (DEPS_OS_RELEASE: another os-release).
deps_release() {
  (ID= VERSION_ID= && . "${DEPS_OS_RELEASE:-/etc/os-release}" 2>/dev/null; echo "$ID $VERSION_ID")
}

# Installs whatever of DEPS_PACKAGES (and any package named) is missing: with
# apt-get as root, with sudo apt-get otherwise. Not root and without sudo, or
# on a release whose names the list may not match, it says what to install
# and returns 1.
require_packages() {
  local wanted=("${DEPS_PACKAGES[@]}" "$@") installed=" " missing=() pkg
  while read -r pkg; do installed+="$pkg "; done < <(deps_installed "${wanted[@]}")
  for pkg in "${wanted[@]}"; do
    [[ $installed == *" $pkg "* ]] || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local release
  release=$(deps_release)
  if [[ ", $DEPS_RELEASES, " != *", $release, "* ]]; then
    echo "== tools/deps.sh knows the package names of Debian 12 and 13, not of ${release:-this system}: install these or their like (clang with lld-link and its runtime): ${missing[*]}"
    return 1
  fi
  local as=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "== missing Debian packages: ${missing[*]}"
      echo "== not root, and no sudo to install them: as root, run apt-get install ${missing[*]}"
      return 1
    fi
    as=(sudo)
  fi
  echo "== installing ${#missing[@]} missing Debian packages with ${as[*]:+sudo }apt-get: ${missing[*]}"
  local log line status=1
  log=$(mktemp)
  echo "  apt-get update"
  if "${as[@]}" apt-get update -qq >>"$log" 2>&1; then
    # The status rides on a last line of the output, so that neither the
    # pipeline nor a caller's errexit loses it.
    { "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" 2>&1 &&
        echo "== apt-get status 0" || echo "== apt-get status $?"; } | deps_show_apt "$log"
    while IFS= read -r line; do
      [[ $line == "== apt-get status "* ]] && status=${line#== apt-get status }
    done <"$log"
  fi
  if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "== apt-get could not install: ${missing[*]}"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
