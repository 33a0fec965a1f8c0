#!/usr/bin/env bash
# `make run`: installs what is missing, builds the agent with the provisioning-token keys (a pair made
# once into the build folder when none are configured), then
# starts, in the foreground, the local demo backend, the privileged service `vornhelm` and the desktop
# program `qev_zeruz` (tools/demo/run_agent.py), every folder of theirs under BUILD/run, never the
# machine's own. Ctrl-C stops all three; a second run reuses the device the first one registered.
#
#   tools/run_demo.sh [BUILD_DIR]      (default: build)
#
# Environment: NETWORK (auto: the demo's own network namespaces where they can be made, as root;
# host: this machine's own network; default auto), JOBS (build parallelism, default nproc),
# SKIP_DEPS=1 (do not run install-deps.sh), SKIP_BUILD=1 (use what is built).
# Exits 0 when stopped by Ctrl-C, else non-zero, naming the program whose end stopped the run.
set -euo pipefail

network=${NETWORK:-auto}
case "$network" in
  auto|host) ;;
  *) echo "run_demo: NETWORK is auto or host, not '$network'" >&2; exit 2 ;;
esac

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$repo/build}" && cd "${1:-$repo/build}" && pwd)
run="$build/run"
python=/usr/bin/python3
app_id=com.zelvo.ostrelnet.qev.zeruz.desktop

[ "${SKIP_DEPS:-0}" = 1 ] || bash "$repo/scripts/install-deps.sh"

# The two provisioning-token keys: those the build is configured with, else a pair made once into
# the build folder and kept (the demo makes its tokens with the staging one).
cached() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt" 2>/dev/null || true; }
keys_file="$build/demo-token-keys.env"
production_key=$(cached TARNWICK_PRODUCTION_TOKEN_KEY)
staging_key=$(cached TARNWICK_STAGING_TOKEN_KEY)
if [ -z "$production_key" ] || [ -z "$staging_key" ]; then
  if [ ! -s "$keys_file" ]; then
    (umask 077 && "$python" -c 'from cryptography.fernet import Fernet as F
print("production=" + F.generate_key().decode()); print("staging=" + F.generate_key().decode())' > "$keys_file")
  fi
  production_key=$(sed -n 's/^production=//p' "$keys_file")
  staging_key=$(sed -n 's/^staging=//p' "$keys_file")
fi

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_PRODUCTION_TOKEN_KEY="$production_key" -DTARNWICK_STAGING_TOKEN_KEY="$staging_key" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target vornhelm qev_zeruz
fi

find_program() {
  local found
  found=$(find "$build" -path "$run" -prune -o -type f -name "$1" -perm -u+x -print | head -n 1)
  [ -n "$found" ] || { echo "run_demo: $1 is not built in $build" >&2; exit 1; }
  realpath "$found"
}

# The key travels in the environment, not on a command line that `ps` shows.
DEMO_TOKEN_KEY="$staging_key" exec "$python" "$repo/tools/demo/run_agent.py" --run-dir "$run" \
  --vornhelm "$(find_program vornhelm)" --qev-zeruz "$(find_program qev_zeruz)" --network "$network"
