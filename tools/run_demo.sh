#!/usr/bin/env bash
# `make run`: installs what is missing, builds the agent with the provisioning-token keys (a pair made
# once into the build folder when none are configured), then
# starts, in the foreground, the local demo backend, the privileged service `vornhelm` and the desktop
# program `qev_zeruz` (tools/demo/run_agent.py), every folder of theirs under BUILD/run, never the
# machine's own; as root (sudo) in folders of root's instead, under /var/lib/qev-zeruz-demo and
# /run/qev-zeruz-demo (root_files.root_run_folders), nothing in the user's tree. Ctrl-C stops all
# three; a second run reuses the device the first one registered.
#
#   tools/run_demo.sh [BUILD_DIR]      (default: build)
#
# Environment: NETWORK (auto: the demo's own network namespaces where they can be made, as root;
# host: this machine's own network; default auto), JOBS (build parallelism, default nproc),
# SKIP_DEPS=1 (do not run install-deps.sh), SKIP_BUILD=1 (use what is built).
# Exits 0 when stopped by Ctrl-C or when the agent was reset (its tray's "Reset Zeruz"), else non-zero,
# naming the program whose end stopped the run. Refuses at once, changing nothing, while another run
# holds the build folder, and a build folder it must not configure (see build_folder_refusal).
set -euo pipefail

network=${NETWORK:-auto}
case "$network" in
  auto|host) ;;
  *) echo "run_demo: NETWORK is auto or host, not '$network'" >&2; exit 2 ;;
esac

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$repo/build}" && cd "${1:-$repo/build}" && pwd -P)  # its real path: root opens it refusing a link
run="$build/run"
python=/usr/bin/python3
app_id=com.zelvo.ostrelnet.qev.zeruz.desktop

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null || true; }
keys_file="$build/demo-token-keys.env"
production_key=$(cached TARNWICK_PRODUCTION_TOKEN_KEY)
staging_key=$(cached TARNWICK_STAGING_TOKEN_KEY)

# What makes a folder unfit to be configured here, as one line saying what to do; nothing when fit.
# A folder of another clone: CMake would refuse it after the dependencies are installed. A folder
# configured without both keys: the build would get keys of the demo's, which its owner never asked
# for, unless the folder is the demo's own: this clone's `build` (the Makefile's, `make run`'s
# default) or one an earlier `make run` made keys for. A folder not configured yet is the demo's.
build_folder_refusal() {
  [ -f "$build/CMakeCache.txt" ] || return 0
  local source
  source=$(cached CMAKE_HOME_DIRECTORY)
  if [ "$(realpath -m "$source")" != "$(realpath "$repo")" ]; then
    echo "run_demo: $build is the build folder of ${source:-another source tree}, not of this clone ($repo):" \
      "run \`make run\` there, or give this clone a folder of its own (make run BUILD=NEW_DIR)"
  elif [ -z "$production_key" ] || [ -z "$staging_key" ]; then
    if [ "$(realpath "$build")" != "$(realpath -m "$repo/build")" ] && [ ! -s "$keys_file" ]; then
      echo "run_demo: $build is configured without provisioning-token keys, and \`make run\` would build keys" \
        "into it: configure it with them (cmake -B $build -DTARNWICK_PRODUCTION_TOKEN_KEY=KEY" \
        "-DTARNWICK_STAGING_TOKEN_KEY=KEY), or give \`make run\` a new folder (make run BUILD=NEW_DIR)"
    fi
  fi
}
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  refusal=$(build_folder_refusal)
  [ -z "$refusal" ] || { echo "$refusal" >&2; exit 2; }
fi

# One run at a time on a build folder: a second would take the first one's socket and ports and
# rewrite its files. The lock is held by this process, which becomes the launcher (exec below keeps
# the process id written into the file), and dropped by the kernel however the launcher ends. The
# commands run before the exec do not inherit it, so nothing they leave behind keeps it.
# root_files.py takes it (as root in the run's folder of root's), writes the id and runs this script
# again in its own place (the same process) with the lock's descriptor: opened without following a
# link, as everything root writes. The demo's Python runs isolated (-I) and writes no cache (-B).
if [ -z "${RUN_DEMO_LOCK_FD:-}" ]; then
  exec "$python" -I -B "$repo/tools/demo/root_files.py" lock "$build" -- bash "$repo/tools/run_demo.sh" "$@"
fi
lock_fd=$RUN_DEMO_LOCK_FD
unset RUN_DEMO_LOCK_FD

[ "${SKIP_DEPS:-0}" = 1 ] || bash "$repo/scripts/install-deps.sh" {lock_fd}>&-

# The two provisioning-token keys: those the build is configured with, else a pair made once into
# the build folder and kept (the demo makes its tokens with the staging one). Read and written
# without following a link.
if [ -z "$production_key" ] || [ -z "$staging_key" ]; then
  keys=$("$python" -I -B - "$repo/tools/demo" "$build" <<'EOF' {lock_fd}>&-
import sys
sys.path.insert(0, sys.argv[1])
import root_files
name = "demo-token-keys.env"
try:
    folder = root_files.open_dir(sys.argv[2])
    text = root_files.read_file(name, dir_fd=folder)
    if not text:
        from cryptography.fernet import Fernet
        text = b"production=%s\nstaging=%s\n" % (Fernet.generate_key(), Fernet.generate_key())
        root_files.write_file(name, text, dir_fd=folder)
except OSError as e:
    sys.exit("run_demo: in %s: %s" % (sys.argv[2], e.strerror))
sys.stdout.write(text.decode())
EOF
) || exit 1
  production_key=$(sed -n 's/^production=//p' <<<"$keys")
  staging_key=$(sed -n 's/^staging=//p' <<<"$keys")
fi

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_PRODUCTION_TOKEN_KEY="$production_key" -DTARNWICK_STAGING_TOKEN_KEY="$staging_key" >/dev/null {lock_fd}>&-
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target vornhelm qev_zeruz {lock_fd}>&-
fi

find_program() {
  local found
  found=$(find "$build" -path "$run" -prune -o -type f -name "$1" -perm -u+x -print | head -n 1)
  [ -n "$found" ] || { echo "run_demo: $1 is not built in $build" >&2; exit 1; }
  realpath "$found"
}

# The key travels in the environment, not on a command line that `ps` shows. As root the launcher
# copies the programs and itself into root's runtime folder and goes on from there.
DEMO_TOKEN_KEY="$staging_key" exec "$python" -I -B "$repo/tools/demo/run_agent.py" --run-dir "$run" \
  --vornhelm "$(find_program vornhelm)" --qev-zeruz "$(find_program qev_zeruz)" --network "$network"
