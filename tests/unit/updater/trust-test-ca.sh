#!/usr/bin/env bash
# trust-test-ca.sh <folder>: makes a test CA and a server certificate signed
# by it for localhost and 127.0.0.1 in <folder> (ca.pem; server.pem and
# server.key for the server), and appends the CA to the system trust bundle
# by a bind mount over it. Called by run-with-server.sh and the updater
# benchmark, each from a mount namespace of its own whose mounts do not
# propagate out (unshare -m, then mount --make-rprivate /): only that
# namespace trusts the CA. The files must stay in <folder> while it lives.
set -euo pipefail
cd "$1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=corlune test CA" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out server.pem 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.crt
mount --bind bundle.crt /etc/ssl/certs/ca-certificates.crt
