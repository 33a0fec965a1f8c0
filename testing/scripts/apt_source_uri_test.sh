#!/usr/bin/env bash
# Checks scripts/apt-source-uri.sh on sample apt sources of both formats, and its failure text.
# usage: apt_source_uri_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect NAME WANT_RC WANT_STDOUT WANT_STDERR_FRAGMENT... -- ARGS...
expect() {
  local name=$1 want_rc=$2 want_out=$3
  shift 3
  local fragments=()
  while [ "$1" != "--" ]; do fragments+=("$1"); shift; done
  shift
  local out err rc
  out=$("$script" --suite bookworm "$@" 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
  [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, wanted $want_rc (stderr: $err)"
  [ "$out" = "$want_out" ] || fail "$name: printed '$out', wanted '$want_out'"
  for f in "${fragments[@]}"; do
    [[ "$err" == *"$f"* ]] || fail "$name: stderr '$err' lacks '$f'"
  done
}

# deb822: sources only, the release's other suites, a disabled stanza and a comment inside a
# stanza come before the one that counts; its URI field continues on an indented line.
mkdir -p "$work/d822"
cat > "$work/d822/debian.sources" <<'S'
Types: deb-src
URIs: http://src.example.org/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://security.example.org/debian-security
Suites: bookworm-security
Components: main

Enabled: no
Types: deb
URIs: http://off.example.org/debian
Suites: bookworm

types: deb-src deb
# URIs: http://commented.example.org/debian
uris:
 http://mirror.example.org/debian/ http://second.example.org/debian
suites: bookworm-updates
  bookworm
components: main
S
printf 'Types: deb\nURIs: http://later.example.org/debian\nSuites: bookworm\n' > "$work/d822/zz.sources"
# Files apt does not read are skipped, whatever they hold.
printf 'deb http://ignored.example.org/debian bookworm main\n' > "$work/d822/aa.list.disabled"
expect deb822 0 http://mirror.example.org/debian/ -- --sources-file "$work/none.list" --sources-dir "$work/d822"

# One-line: options in brackets (with spaces), sources only, other suites and comments first.
cat > "$work/sources.list" <<'S'
# deb http://commented.example.org/debian bookworm main
deb-src http://src.example.org/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://updates.example.org/debian bookworm-updates main
  deb [ arch=amd64,i386 ] http://mirror.example.org/debian bookworm main contrib # the main one
deb http://later.example.org/debian bookworm main
S
expect one-line 0 http://mirror.example.org/debian -- --sources-file "$work/sources.list" --sources-dir "$work/d822"

# The parts folder in name order, one-line ".list" files among the deb822 ones.
mkdir -p "$work/mixed"
printf 'Types: deb\nURIs: http://b.example.org/debian\nSuites: bookworm\n' > "$work/mixed/b.sources"
printf 'deb [trusted=yes] http://a.example.org/debian bookworm main\n' > "$work/mixed/a.list"
expect order 0 http://a.example.org/debian -- --sources-file "$work/none.list" --sources-dir "$work/mixed"

# No source for the suite: exit 1 naming the suite and every file read, absent ones marked.
mkdir -p "$work/other"
printf 'Types: deb\nURIs: http://security.example.org/debian-security\nSuites: bookworm-security\n' > "$work/other/s.sources"
printf 'deb http://updates.example.org/debian bookworm-updates main\n' > "$work/other.list"
expect no-uri 1 "" '"bookworm"' "$work/other.list" "$work/other/s.sources" \
  -- --sources-file "$work/other.list" --sources-dir "$work/other"
expect absent 1 "" "$work/none.list (absent)" "$work/nodir/ (absent)" \
  -- --sources-file "$work/none.list" --sources-dir "$work/nodir"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "apt-source-uri: all cases pass"
