#!/bin/sh
# Makes a PKI of many signers under one CA, with the openssl command-line
# tool only, for the revocation benchmark and end-to-end tests. They run it
# at run time into a temporary directory of their own (nothing of it is
# committed), once they know the loopback ports their servers listen on.
#
# Usage: make_signers_pki.sh <out dir> <OCSP port> <CRL port> [signers] [revoked]
#   signers  how many signers (default 100)
#   revoked  how many of them, the last ones, are revoked (keyCompromise) in
#            the CA database and the CRL (default 0)
#
# Every signer certificate names these loopback addresses:
#   http://127.0.0.1:<OCSP port>/        the OCSP responder (delegated responder cert)
#   http://127.0.0.1:<CRL port>/int.crl  the intermediate's CRL
#
# Keys are ECDSA P-256; every certificate is valid 2020-01-01 .. 2045-01-01,
# so a signing day of 2024-01-31 ("3240131") lies inside all of them.
#   root.pem, root.key       the root (the one the service is to trust)
#   int.pem, int.key         the intermediate CA under root
#   ocsp.pem, ocsp.key       the delegated OCSP responder under int (EKU OCSPSigning)
#   signer-<i>.pem, .key     signer i (1 .. signers) under int
#   index.txt, index.txt.attr  int's CA database, for `openssl ocsp -index`
#   int.crl.pem, int.crl.der int's CRL, listing the revoked signers, next update in 20 years
#   content.txt, content.sha256  the content text and its 32-byte SHA-256
#   msg-<i>.der, msg-<i>.b64 CMS SignedData over content.sha256 by signer i with
#                            int included (DER, and Base64 on one line)
#   signers                  the number of signers, alone on its line
#
# The signers' keys and requests are made, and their messages signed, many
# at a time; the certificates are issued by one `openssl ca` run.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 <out dir> <OCSP port> <CRL port> [signers] [revoked]" >&2
  exit 64
fi
out=$1 ocsp_port=$2 crl_port=$3 signers=${4:-100} revoked=${5:-0}
case "$ocsp_port$crl_port$signers$revoked" in
  *[!0-9]*) echo "$0: ports and counts are decimal numbers" >&2; exit 64 ;;
esac
if [ "$signers" -lt 1 ] || [ "$revoked" -gt "$signers" ]; then
  echo "$0: at least one signer, and no more revoked ones than signers" >&2
  exit 64
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/.work
rm -rf "$work"
mkdir -p "$work/db/certs" "$work/rootdb/certs"
trap 'rm -rf "$work"' EXIT INT TERM
parallel=${QUELOR_PKI_JOBS:-16}

. "$(dirname "$0")/ca_config.sh"
{
  ca_config_base
  ca_config_ocsp
  cat <<CNF
[ v3_signer ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$ocsp_port/
crlDistributionPoints = URI:http://127.0.0.1:$crl_port/int.crl
CNF
} > "$work/ca.cnf"
for db in db rootdb; do
  : > "$work/$db/index.txt"
  echo "unique_subject = no" > "$work/$db/index.txt.attr"
  echo 01 > "$work/$db/crlnumber"
done
echo 1000 > "$work/rootdb/serial"
echo 2000 > "$work/db/serial"
export CA_DIR="$work/db"

# request <name> <CN>: a new P-256 key and a request for it
request() {
  openssl req -new -config "$work/ca.cnf" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$out/$1.key" -subj "/O=Quelor Signers Test/CN=$2" -out "$work/$1.csr" 2>/dev/null
}
# ca <database> <extensions> [openssl ca options...]: issues 2020-01-01 .. 2045-01-01
ca() {
  db=$1 ext=$2
  shift 2
  CA_DIR=$work/$db openssl ca -batch -notext -config "$work/ca.cnf" -extensions "$ext" \
    -startdate 20200101000000Z -enddate 20450101000000Z "$@" 2>/dev/null
}

request root "Quelor Signers Test Root"
ca rootdb v3_root -selfsign -keyfile "$out/root.key" -in "$work/root.csr" -out "$out/root.pem"
request int "Quelor Signers Test Intermediate"
ca rootdb v3_int -cert "$out/root.pem" -keyfile "$out/root.key" -in "$work/int.csr" -out "$out/int.pem"
request ocsp "Quelor Signers Test OCSP Responder"
ca db v3_ocsp -cert "$out/int.pem" -keyfile "$out/int.key" -in "$work/ocsp.csr" -out "$out/ocsp.pem"

# The signers' keys and requests, $parallel at a time.
i=1
while [ "$i" -le "$signers" ]; do
  request "signer-$i" "Quelor Signers Test Signer $i" &
  if [ $((i % parallel)) -eq 0 ]; then wait; fi
  i=$((i + 1))
done
wait

# One run issues them all, in order: serial 0x2000 is the responder's, so
# signer i gets serial 0x2000 + i and lands in certs/<serial in hex>.pem.
csrs=
i=1
while [ "$i" -le "$signers" ]; do
  csrs="$csrs $work/signer-$i.csr"
  i=$((i + 1))
done
# shellcheck disable=SC2086  # the list of request files is split on purpose
ca db v3_signer -cert "$out/int.pem" -keyfile "$out/int.key" -outdir "$work/db/certs" -out /dev/null \
  -infiles $csrs
i=1
while [ "$i" -le "$signers" ]; do
  cp "$work/db/certs/$(printf '%X' $((0x2000 + i))).pem" "$out/signer-$i.pem"
  i=$((i + 1))
done

# The last $revoked signers are revoked, then the CRL is published.
i=$((signers - revoked + 1))
while [ "$i" -le "$signers" ]; do
  CA_DIR=$work/db openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
    -revoke "$out/signer-$i.pem" -crl_reason keyCompromise 2>/dev/null
  i=$((i + 1))
done
CA_DIR=$work/db openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
  -gencrl -crldays 7300 -out "$out/int.crl.pem" 2>/dev/null
openssl crl -in "$out/int.crl.pem" -outform DER -out "$out/int.crl.der"
cp "$work/db/index.txt" "$out/index.txt"
cp "$work/db/index.txt.attr" "$out/index.txt.attr"

# The messages, $parallel at a time.
printf 'Quelor signers test content: transfer 250.00 to account 24681357\n' > "$out/content.txt"
openssl dgst -sha256 -binary -out "$out/content.sha256" "$out/content.txt"
sign() {
  openssl cms -sign -binary -nodetach -outform DER -md sha256 -in "$out/content.sha256" \
    -signer "$out/signer-$1.pem" -inkey "$out/signer-$1.key" -certfile "$out/int.pem" -out "$out/msg-$1.der" &&
    openssl base64 -A -in "$out/msg-$1.der" -out "$out/msg-$1.b64"
}
i=1
while [ "$i" -le "$signers" ]; do
  sign "$i" &
  if [ $((i % parallel)) -eq 0 ]; then wait; fi
  i=$((i + 1))
done
wait
i=1
while [ "$i" -le "$signers" ]; do
  [ -s "$out/msg-$i.b64" ] || { echo "$0: no message for signer $i" >&2; exit 1; }
  i=$((i + 1))
done
echo "$signers" > "$out/signers"
