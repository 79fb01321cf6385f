# Shared by scripts/run, scripts/test and scripts/bench: installs what the build
# needs and builds one configuration. Sourced, not run.
set -euo pipefail

BRIMLOAD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BRIMLOAD_PACKAGES=(cmake g++ make libgtest-dev pkg-config libhidapi-dev libudev-dev libssl-dev nlohmann-json3-dev libboost-dev libsystemd-dev)

brimload_install() {
  local missing=() package
  for package in "${BRIMLOAD_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# brimload_build DIR BUILD_TYPE SANITIZER [TARGETS...]
# Warnings are errors here (BRIMLOAD_WERROR), also in a tree configured before
# the option existed. CC and CXX choose the compiler of a new tree.
brimload_build() {
  local dir=$1 type=$2 sanitize=$3
  shift 3
  if ! grep -qs '^BRIMLOAD_WERROR:BOOL=ON$' "$dir/CMakeCache.txt"; then
    cmake -S "$BRIMLOAD_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DBRIMLOAD_SANITIZE="$sanitize" \
      -DBRIMLOAD_WERROR=ON >/dev/null
  fi
  local targets=()
  local target
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}
