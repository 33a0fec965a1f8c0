#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent and non-interactive: when every package is present it only checks and returns.
# --clang: clang 19 as well, for the build with clang (`make build-clang`).
set -euo pipefail

WITH_CLANG=0
for arg in "$@"; do
  case "$arg" in
    --clang) WITH_CLANG=1 ;;
    *) echo "install-deps: unknown option $arg (known: --clang)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive

# The package manager's locks are waited for, up to LOCK_WAIT seconds, instead of failing when
# another apt or dpkg run holds them (a fresh machine's own updates): apt waits for dpkg's lock
# itself (DPkg::Lock::Timeout); a lock it does not wait for (the lists lock of another `apt-get
# update`, dpkg's own) is waited for here by running the step again.
LOCK_WAIT=${LOCK_WAIT:-600}
APT_LOCK=(-o "DPkg::Lock::Timeout=$LOCK_WAIT")
with_lock_wait() {
  local deadline=$(( $(date +%s) + LOCK_WAIT )) err said=0
  err=$(mktemp)
  while :; do
    if "$@" 2>"$err"; then
      cat "$err" >&2
      rm -f "$err"
      return 0
    fi
    if grep -qE 'Could not get lock|Unable to lock|frontend lock|locked by another process' "$err" &&
       [ "$(date +%s)" -lt "$deadline" ]; then
      [ "$said" = 1 ] || echo "install-deps: waiting for another package manager run to finish" >&2
      said=1
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return 1
  done
}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld
  libsodium-dev libbz2-dev libzip-dev zlib1g-dev libbrotli-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev libc-ares-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libicu-dev
  libasio-dev libgtest-dev libgmock-dev
  libiperf-dev iperf3 dnsmasq-base iputils-ping dnsutils iproute2 nftables
  nginx-light tinyproxy curl
  openssl ieee-data
  python3 python3-grpcio python3-protobuf python3-cryptography
  librust-serde-dev librust-serde-derive-dev librust-serde-json-dev librust-uuid-dev librust-fernet-dev
  librust-prost-dev librust-prost-types-dev librust-prost-build-dev librust-heck-dev
  liblz4-dev tshark iproute2 iputils-ping
  libsystemd-dev
  libdw-dev
  libmd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb x11-utils xauth imagemagick xclip xdotool openbox trayer dbus dbus-x11 at-spi2-core
  python3-pyatspi gir1.2-atspi-2.0 python3-dbus python3-gi gir1.2-gtk-3.0
  chromium fonts-dejavu-core
  traceroute mtr-tiny
  desktop-file-utils
)
# Debian 12's clang 19 compiles against the system's libstdc++ 12 (its <expected> and
# std::move_only_function), so the libraries above serve both compilers.
if [ "$WITH_CLANG" = 1 ]; then
  PACKAGES+=(clang-19)
fi

missing_packages() {
  missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

missing_packages
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  with_lock_wait $SUDO apt-get "${APT_LOCK[@]}" update -q || { echo "install-deps: apt-get update failed" >&2; exit 1; }
  if ! with_lock_wait $SUDO apt-get "${APT_LOCK[@]}" install -y -q --no-install-recommends "${missing[@]}"; then
    echo "install-deps: could not install: ${missing[*]}" >&2
    exit 1
  fi
  missing_packages
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: still not installed after apt-get install: ${missing[*]}" >&2
    exit 1
  fi
fi

# QuickJS is not packaged for Debian 12; Debian 13 ships the engine as a static library with no
# run-time dependencies. Fetch that one package through a private apt state so the system's own
# sources and lists stay untouched. The archive is the one the machine's own sources use for its
# release, whatever mirror that is.
QJS_HEADER=/usr/include/quickjs/quickjs.h
QJS_LIB=/usr/lib/x86_64-linux-gnu/quickjs/libquickjs.a
if [ ! -f "$QJS_HEADER" ] || [ ! -f "$QJS_LIB" ]; then
  echo "install-deps: fetching libquickjs from Debian 13"
  archive=$(bash "$(dirname "$0")/apt-source-uri.sh") || {
    echo "install-deps: no Debian archive found in the machine's apt sources for libquickjs" >&2; exit 1; }
  state=/var/cache/tarnwick-apt-trixie
  if ! $SUDO mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/etc" ||
     ! echo "deb $archive trixie main" | $SUDO tee "$state/etc/sources.list" >/dev/null; then
    echo "install-deps: could not prepare the private apt state in $state" >&2
    exit 1
  fi
  opts=(-o "Dir::Etc::sourcelist=$state/etc/sources.list" -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
        -o "APT::Get::List-Cleanup=0" "${APT_LOCK[@]}")
  if ! with_lock_wait $SUDO apt-get "${opts[@]}" update -q; then
    echo "install-deps: could not read the Debian 13 package list for libquickjs" >&2
    exit 1
  fi
  ( cd "$state/cache/archives" && with_lock_wait $SUDO apt-get "${opts[@]}" download libquickjs ) || {
    echo "install-deps: could not download libquickjs" >&2; exit 1; }
  deb=$(ls -t "$state/cache/archives"/libquickjs_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    echo "install-deps: the libquickjs download left no package in $state/cache/archives" >&2
    exit 1
  fi
  if ! with_lock_wait $SUDO dpkg -i --force-depends "$deb"; then
    echo "install-deps: could not install $deb" >&2
    exit 1
  fi
  if [ ! -f "$QJS_HEADER" ] || [ ! -f "$QJS_LIB" ]; then
    echo "install-deps: libquickjs installed but $QJS_HEADER or $QJS_LIB is missing" >&2
    exit 1
  fi
fi
# The web front end's packages: Node.js is the machine's own (Debian 12's nodejs is too old for the
# bundler and is never installed); the packages come from the committed lock, through whatever
# registry the machine's npm configuration names.
NODE_MIN=20.19
if ! command -v node >/dev/null 2>&1; then
  echo "install-deps: Node.js $NODE_MIN or newer (with npm) is needed on PATH for the web front end" >&2
  exit 1
fi
node_version=$(node -p 'process.versions.node')
if ! node -e '
  const [a, b] = process.versions.node.split(".").map(Number);
  const [x, y] = process.argv[1].split(".").map(Number);
  process.exit(a > x || (a === x && b >= y) ? 0 : 1);' "$NODE_MIN"; then
  echo "install-deps: Node.js $NODE_MIN or newer is needed for the web front end; this machine has $node_version" >&2
  exit 1
fi
UI_DIR="$(cd "$(dirname "$0")/.." && pwd)/desktop/ui"
lock_sum=$(sha256sum "$UI_DIR/package-lock.json" | cut -d' ' -f1)
lock_mark="$UI_DIR/node_modules/.tarnwick-lock-sha256"
if [ "$(cat "$lock_mark" 2>/dev/null)" != "$lock_sum" ]; then
  echo "install-deps: installing the web front end's packages (npm ci)"
  ( cd "$UI_DIR" && npm ci --no-audit --no-fund ) || { echo "install-deps: npm ci failed in $UI_DIR" >&2; exit 1; }
  echo "$lock_sum" > "$lock_mark"
fi
echo "install-deps: all dependencies present"
