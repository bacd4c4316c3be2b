#!/bin/sh
# Makes a PKI of many signers under one CA, with the openssl command-line
# tool only, for the revocation benchmark and end-to-end tests. They run it
# at run time into a temporary directory of their own (nothing of it is
# committed), once they know the loopback ports their servers listen on.
#
# Usage: make_signers_pki.sh [-k ec|rsa] [-p list] [-c list] [-o list]
#                            <out dir> <OCSP port> <CRL port> [signers] [revoked]
#   signers  how many signers (default 100)
#   revoked  how many of them, the last ones, are revoked (keyCompromise) in
#            the CA database and the CRL (default 0)
#   -k       the keys of the root, the intermediate, the OCSP responder and
#            the signers: ec, ECDSA P-256 (the default), or rsa, RSA-2048
#   -p list  signers (numbers, comma-separated) whose keys are P-256 whatever
#            -k says
#   -c list  signers whose certificates name no OCSP responder, only the CRL
#   -o list  revoked signers revoked in the CA database only after the CRL is
#            published: the OCSP responder answers revoked for them, and the
#            CRL does not list them
#
# Every signer certificate names these loopback addresses (those of -c the
# second only):
#   http://127.0.0.1:<OCSP port>/        the OCSP responder (delegated responder cert)
#   http://127.0.0.1:<CRL port>/int.crl  the intermediate's CRL
#
# Every certificate is valid 2020-01-01 .. 2045-01-01, so a signing day of
# 2024-01-31 ("3240131") lies inside all of them.
#   root.pem, root.key       the root (the one the service is to trust)
#   int.pem, int.key         the intermediate CA under root
#   ocsp.pem, ocsp.key       the delegated OCSP responder under int (EKU OCSPSigning)
#   signer-<i>.pem, .key     signer i (1 .. signers) under int
#   index.txt, index.txt.attr  int's CA database, for `openssl ocsp -index`
#   int.crl.pem, int.crl.der int's CRL, listing the revoked signers (but those of -o),
#                            next update in 20 years
#   content.txt, content.sha256  the content text and its 32-byte SHA-256
#   msg-<i>.der, msg-<i>.b64 CMS SignedData over content.sha256 by signer i with
#                            int included (DER, and Base64 on one line)
#   signers                  the number of signers, alone on its line
#
# The signers' keys and requests are made, and their messages signed, many
# at a time; the certificates are issued by one `openssl ca` run (two with -c).
set -eu

usage="usage: $0 [-k ec|rsa] [-p list] [-c list] [-o list] <out dir> <OCSP port> <CRL port> [signers] [revoked]"
keys=ec p256_list='' crl_list='' later_list=''
while getopts k:p:c:o: opt; do
  case $opt in
    k) keys=$OPTARG ;;
    p) p256_list=$OPTARG ;;
    c) crl_list=$OPTARG ;;
    o) later_list=$OPTARG ;;
    *) echo "$usage" >&2; exit 64 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 3 ]; then
  echo "$usage" >&2
  exit 64
fi
case $keys in
  ec | rsa) ;;
  *) echo "$0: -k takes ec or rsa" >&2; exit 64 ;;
esac
case "$p256_list$crl_list$later_list" in
  *[!0-9,]*) echo "$0: lists are signer numbers separated by commas" >&2; exit 64 ;;
esac
# in_list <list> <i>: whether signer i is in the comma-separated list
in_list() {
  case ",$1," in
    *",$2,"*) return 0 ;;
    *) return 1 ;;
  esac
}
out=$1 ocsp_port=$2 crl_port=$3 signers=${4:-100} revoked=${5:-0}
case "$ocsp_port$crl_port$signers$revoked" in
  *[!0-9]*) echo "$0: ports and counts are decimal numbers" >&2; exit 64 ;;
esac
if [ "$signers" -lt 1 ] || [ "$revoked" -gt "$signers" ]; then
  echo "$0: at least one signer, and no more revoked ones than signers" >&2
  exit 64
fi
for i in $(echo "$later_list" | tr ',' ' '); do
  if [ "$i" -le $((signers - revoked)) ] || [ "$i" -gt "$signers" ]; then
    echo "$0: -o names signer $i, which is not among the revoked ones" >&2
    exit 64
  fi
done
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
[ v3_signer_crl ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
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

# request <name> <CN> [ec|rsa]: a new key (of -k's kind unless named) and a
# request for it
request() {
  case ${3:-$keys} in
    ec) newkey="-newkey ec -pkeyopt ec_paramgen_curve:P-256" ;;
    rsa) newkey="-newkey rsa:2048" ;;
  esac
  # shellcheck disable=SC2086  # the key options are split on purpose
  openssl req -new -config "$work/ca.cnf" $newkey -nodes \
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
  if in_list "$p256_list" "$i"; then kind=ec; else kind=$keys; fi
  request "signer-$i" "Quelor Signers Test Signer $i" "$kind" &
  if [ $((i % parallel)) -eq 0 ]; then wait; fi
  i=$((i + 1))
done
wait

# One run issues those naming the OCSP responder, in order, another those
# of -c: serial 0x2000 is the responder's, so the signers get serials from
# 0x2001 on in the order they are issued and land in certs/<serial in hex>.pem.
serial=$((0x2000))
# issue <extensions> <crl only: yes|no>: the signers of that kind, in order
issue() {
  csrs='' order=''
  i=1
  while [ "$i" -le "$signers" ]; do
    if in_list "$crl_list" "$i"; then only=yes; else only=no; fi
    if [ "$only" = "$2" ]; then
      csrs="$csrs $work/signer-$i.csr"
      order="$order $i"
    fi
    i=$((i + 1))
  done
  [ -n "$csrs" ] || return 0
  # shellcheck disable=SC2086  # the list of request files is split on purpose
  ca db "$1" -cert "$out/int.pem" -keyfile "$out/int.key" -outdir "$work/db/certs" -out /dev/null \
    -infiles $csrs
  for i in $order; do
    serial=$((serial + 1))
    cp "$work/db/certs/$(printf '%X' "$serial").pem" "$out/signer-$i.pem"
  done
}
issue v3_signer no
issue v3_signer_crl yes

# The last $revoked signers are revoked, then the CRL is published, then
# those of -o are revoked.
revoke() {
  CA_DIR=$work/db openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
    -revoke "$out/signer-$1.pem" -crl_reason keyCompromise 2>/dev/null
}
i=$((signers - revoked + 1))
while [ "$i" -le "$signers" ]; do
  in_list "$later_list" "$i" || revoke "$i"
  i=$((i + 1))
done
CA_DIR=$work/db openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
  -gencrl -crldays 7300 -out "$out/int.crl.pem" 2>/dev/null
openssl crl -in "$out/int.crl.pem" -outform DER -out "$out/int.crl.der"
for i in $(echo "$later_list" | tr ',' ' '); do
  revoke "$i"
done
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
