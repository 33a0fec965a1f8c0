#!/bin/sh
# Makes a throw-away CA and a server certificate for localhost, 127.0.0.1 and ::1 signed by it, for the
# loopback test peers; further host names given after DIR are named by the certificate too.
# Usage: make_test_ca.sh DIR [NAME...]  ->  DIR/ca.pem, DIR/server.pem, DIR/server.key
set -eu
dir=$1
shift
names=DNS:localhost
for name in "$@"; do
  case $name in
    *[!A-Za-z0-9.-]*|'') echo "make_test_ca.sh: not a host name: $name" >&2; exit 2 ;;
  esac
  names="$names,DNS:$name"
done
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Tarnwick test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" >/dev/null 2>&1
printf 'subjectAltName=%s,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext >/dev/null 2>&1
rm -f server.csr server.ext ca.srl
