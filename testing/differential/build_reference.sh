#!/bin/sh
# Builds the Rust reference programs offline against the crate sources Debian packages, into the
# target folder given. Exits 77 (skipped) when no cargo was found at configure time.
# usage: build_reference.sh CARGO SOURCE_DIR TARGET_DIR
cargo=$1 src=$2 target=$3
if [ -z "$cargo" ] || [ ! -x "$cargo" ]; then
  echo "SKIP: cargo not found (looked on PATH and in ~/.cargo/bin); the Rust reference programs and the differential tests that need them are skipped"
  exit 77
fi
# The directory source replacing crates-io is set in $src/.cargo/config.toml, which cargo reads
# from the working folder.
cd "$src" || exit 1
exec "$cargo" build --offline --quiet --target-dir "$target"
