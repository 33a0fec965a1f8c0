#!/usr/bin/env bash
# Prints the archive URI of the machine's own apt sources for one suite: the first binary ("deb")
# source whose suite is exactly SUITE, in the order apt reads them (the one-line sources file, then
# the files of the parts folder in name order, one-line ".list" and deb822 ".sources" alike).
#
# usage: apt-source-uri.sh [--suite SUITE] [--sources-file FILE] [--sources-dir DIR]
#
# SUITE defaults to the running release's codename (VERSION_CODENAME in /etc/os-release), FILE to
# /etc/apt/sources.list, DIR to /etc/apt/sources.list.d. Exit 0 with the URI on stdout; exit 1 with
# the files read and what was missing on stderr.
set -euo pipefail

suite=
sources_file=/etc/apt/sources.list
sources_dir=/etc/apt/sources.list.d
os_release=/etc/os-release

while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suite=${2-}; shift 2 ;;
    --sources-file) sources_file=${2-}; shift 2 ;;
    --sources-dir) sources_dir=${2-}; shift 2 ;;
    *) echo "usage: apt-source-uri.sh [--suite SUITE] [--sources-file FILE] [--sources-dir DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$suite" ]; then
  if [ -r "$os_release" ]; then
    suite=$(. "$os_release" && echo "${VERSION_CODENAME-}")
  fi
  if [ -z "$suite" ]; then
    echo "apt-source-uri: no release codename (VERSION_CODENAME) in $os_release; pass --suite" >&2
    exit 1
  fi
fi

# One-line form: "deb [options] URI SUITE COMPONENT...". The options may hold spaces.
oneline_uri() {
  awk -v suite="$suite" '
    { sub(/#.*/, "") }
    $1 != "deb" { next }
    {
      line = $0
      sub(/^[ \t]*deb[ \t]+/, "", line)
      if (substr(line, 1, 1) == "[") {
        if (index(line, "]") == 0) next
        line = substr(line, index(line, "]") + 1)
      }
      n = split(line, f, /[ \t]+/)
      i = 1
      if (f[1] == "") i = 2
      if (n >= i + 1 && f[i + 1] == suite) { print f[i]; exit }
    }' "$1"
}

# deb822 form: stanzas apart by blank lines, "Key: value" fields (keys in any case), continuation
# lines indented, comment lines starting with "#". A stanza with "Enabled: no" is skipped.
deb822_uri() {
  awk -v suite="$suite" '
    function has(list, word,   n, i, w) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function judge(   n, u, i) {
      if (has(types, "deb") && has(suites, suite) && tolower(enabled) != "no") {
        n = split(uris, u, /[ \t]+/)
        for (i = 1; i <= n; i++) if (u[i] != "") { print u[i]; found = 1; exit }
      }
      types = ""; uris = ""; suites = ""; enabled = ""; key = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { judge(); next }
    /^[ \t]/ {
      if (key == "types") types = types " " $0
      else if (key == "uris") uris = uris " " $0
      else if (key == "suites") suites = suites " " $0
      next
    }
    {
      c = index($0, ":")
      if (c == 0) { key = ""; next }
      key = tolower(substr($0, 1, c - 1))
      value = substr($0, c + 1)
      if (key == "types") types = value
      else if (key == "uris") uris = value
      else if (key == "suites") suites = value
      else if (key == "enabled") { enabled = value; gsub(/[ \t]/, "", enabled) }
    }
    END { if (!found) judge() }' "$1"
}

read_files=()
if [ -f "$sources_file" ]; then
  read_files+=("$sources_file")
  uri=$(oneline_uri "$sources_file")
  if [ -n "$uri" ]; then
    echo "$uri"
    exit 0
  fi
else
  read_files+=("$sources_file (absent)")
fi

if [ -d "$sources_dir" ]; then
  shopt -s nullglob
  parts=("$sources_dir"/*.list "$sources_dir"/*.sources)
  shopt -u nullglob
  if [ ${#parts[@]} -gt 0 ]; then
    mapfile -t parts < <(printf '%s\n' "${parts[@]}" | LC_ALL=C sort)
  fi
  for f in "${parts[@]}"; do
    read_files+=("$f")
    case "$f" in
      *.list) uri=$(oneline_uri "$f") ;;
      *) uri=$(deb822_uri "$f") ;;
    esac
    if [ -n "$uri" ]; then
      echo "$uri"
      exit 0
    fi
  done
else
  read_files+=("$sources_dir/ (absent)")
fi

joined=$(printf '%s, ' "${read_files[@]}")
echo "apt-source-uri: no \"deb\" source with suite \"$suite\" in ${joined%, }" >&2
exit 1
