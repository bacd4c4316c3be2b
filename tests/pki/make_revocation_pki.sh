#!/bin/sh
# Makes the revocation and chain test PKI under tests/data/pki-rev with the
# openssl command-line tool only (plus printf/od for the serialized store).
# Re-runnable: every run replaces all files with new keys, certificates, CRLs
# and messages, so commit the whole directory together.
#
# Usage: make_revocation_pki.sh [<out dir> <OCSP port> <CRL port> <down port>]
# Without arguments it makes the committed fixtures. Tests that start the
# service process make the same PKI at run time into a temporary directory of
# their own, for loopback ports their servers hold (the service connects
# where the certificates say).
#
# Loopback addresses named in the certificates (the tests serve them; the
# committed fixtures name ports 18961, 18962 and 18963):
#   http://127.0.0.1:<OCSP port>/        OCSP responder (delegated responder cert)
#   http://127.0.0.1:<CRL port>/int.crl  the intermediate's CRL over HTTP
#   http://127.0.0.1:<down port>/        nothing listens there: a responder that is down
#
# Keys are ECDSA P-256; every certificate is valid 2020-01-01 .. 2045-01-01
# unless said otherwise.
#   root.pem              trusted root (the tests' one trusted root)
#   int.pem               intermediate CA under root
#   ocsp.pem              delegated OCSP responder under int (EKU OCSPSigning)
#   signer-good.pem       under int; AIA OCSP and CRL DP
#   signer-revoked.pem    as signer-good, revoked (keyCompromise) in CRL and index
#   signer-ocspdown.pem   under int; AIA OCSP of the down port only (responder down)
#   signer-crlonly.pem    under int; CRL DP only
#   signer-nosource.pem   under int; neither AIA nor CRL DP
#   signer-unknown.pem    under int; AIA OCSP only, not in index.txt
#                         (the responder answers "unknown")
#   other-root.pem        a self-signed root nobody trusts
#   signer-otherroot.pem  under other-root
#   int-missing.pem       a second intermediate under root, never put in a message
#   signer-missing.pem    under int-missing
#   int-noca.pem          under root with basicConstraints CA:FALSE
#   signer-noca.pem       under int-noca
#   int-expired.pem       under root, valid only 2020-01-01 .. 2021-01-01
#   signer-expiredint.pem under int-expired
#   *.key                 their private keys (test keys, no passphrase)
#   int.crl.pem/.der      int's CRL listing signer-revoked, next update in 20 years
#   int-next.crl.pem/.der a later CRL of int, next update in about 27 years
#   index.txt, index.txt.attr  int's CA database, for `openssl ocsp -index`
#   content.txt, content.sha256  the content text and its 32-byte SHA-256
#   msg-<signer>.der/.b64 CMS SignedData over content.sha256 (DER, and Base64 on
#                         one line) by signer-<signer>, with the signer's
#                         issuing CA included except for "missing"; "otherroot"
#                         also carries other-root
# Revocation store files, each holding int-missing.pem and int.crl:
#   store.pem             PEM, the certificate and the CRL concatenated
#   store-cert.der        DER, the certificate alone; store-crl.der the CRL alone
#   store.p7b             PKCS #7 (DER); store-p7.pem the same in PEM
#   store.sst             the Windows serialized certificate store format: header,
#                         a SHA-1 hash property (skipped by readers), the
#                         certificate (0x20), the CRL (0x21), the end element
set -eu

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
  set -- "$here/../data/pki-rev" 18961 18962 18963
elif [ $# -ne 4 ]; then
  echo "usage: $0 [<out dir> <OCSP port> <CRL port> <down port>]" >&2
  exit 64
fi
out=$1
case "$2$3$4" in
  *[!0-9]*) echo "$0: ports are decimal numbers" >&2; exit 64 ;;
esac
mkdir -p "$out"
rm -f "$out"/*
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

ocsp_url=http://127.0.0.1:$2/
crl_url=http://127.0.0.1:$3/int.crl
down_url=http://127.0.0.1:$4/

# ca.cnf serves every CA; CA_DIR selects the database of the issuing CA.
. "$here/ca_config.sh"
{
  ca_config_base
  ca_config_ocsp
  ca_config_signer
  cat <<CNF
[ v3_noca ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ v3_full ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:$ocsp_url
crlDistributionPoints = URI:$crl_url
[ v3_ocspdown ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:$down_url
[ v3_crlonly ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:$crl_url
[ v3_ocsponly ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:$ocsp_url
CNF
} > "$work/ca.cnf"

# newdb <ca name>: an empty CA database under $work/db-<name>
newdb() { ca_database "$work/db-$1"; }

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/$1.key"; }

# issue <name> <CN> <extensions> <issuer|self> [start end]
# Issues through the issuer's database, so that it knows the certificate.
issue() {
  name=$1 cn=$2 ext=$3 issuer=$4 start=${5:-20200101000000Z} end=${6:-20450101000000Z}
  key "$name"
  openssl req -new -config "$work/ca.cnf" -key "$out/$name.key" -subj "/O=Quelor Revocation Test/CN=$cn" \
    -out "$work/$name.csr"
  if [ "$issuer" = self ]; then
    CA_DIR=$work/db-$name openssl ca -batch -notext -config "$work/ca.cnf" -selfsign \
      -keyfile "$out/$name.key" -extensions "$ext" -startdate "$start" -enddate "$end" \
      -in "$work/$name.csr" -out "$out/$name.pem" 2>/dev/null
  else
    CA_DIR=$work/db-$issuer openssl ca -batch -notext -config "$work/ca.cnf" \
      -cert "$out/$issuer.pem" -keyfile "$out/$issuer.key" -extensions "$ext" \
      -startdate "$start" -enddate "$end" -in "$work/$name.csr" -out "$out/$name.pem" 2>/dev/null
  fi
}

# issue_outside <name> <CN> <extensions> <issuer>: issues without recording it
# in the issuer's database (the OCSP responder then does not know it).
issue_outside() {
  name=$1 cn=$2 ext=$3 issuer=$4
  key "$name"
  openssl req -new -config "$work/ca.cnf" -key "$out/$name.key" -subj "/O=Quelor Revocation Test/CN=$cn" \
    -out "$work/$name.csr"
  CA_DIR=$work/db-scratch openssl ca -batch -notext -config "$work/ca.cnf" \
    -cert "$out/$issuer.pem" -keyfile "$out/$issuer.key" -extensions "$ext" \
    -startdate 20200101000000Z -enddate 20450101000000Z -in "$work/$name.csr" -out "$out/$name.pem" 2>/dev/null
}

export CA_DIR="$work/db-scratch"  # for commands that read the config without issuing
for db in root int other-root int-missing int-noca int-expired; do newdb "$db"; done
newdb scratch
echo 7000 > "$work/db-scratch/serial"

issue root "Quelor Revocation Test Root" v3_root self
issue int "Quelor Revocation Test Intermediate" v3_int root
issue ocsp "Quelor Revocation Test OCSP Responder" v3_ocsp int
issue signer-good "Quelor Revocation Test Signer Good" v3_full int
issue signer-revoked "Quelor Revocation Test Signer Revoked" v3_full int
issue signer-ocspdown "Quelor Revocation Test Signer OCSP Down" v3_ocspdown int
issue signer-crlonly "Quelor Revocation Test Signer CRL Only" v3_crlonly int
issue signer-nosource "Quelor Revocation Test Signer No Source" v3_signer int
issue_outside signer-unknown "Quelor Revocation Test Signer Unknown" v3_ocsponly int

issue other-root "Quelor Untrusted Root" v3_root self
issue signer-otherroot "Quelor Untrusted Root Signer" v3_signer other-root
issue int-missing "Quelor Revocation Test Missing Intermediate" v3_int root
issue signer-missing "Quelor Revocation Test Signer Missing Intermediate" v3_signer int-missing
issue int-noca "Quelor Revocation Test Non-CA Intermediate" v3_noca root
issue signer-noca "Quelor Revocation Test Signer Under Non-CA" v3_signer int-noca
issue int-expired "Quelor Revocation Test Expired Intermediate" v3_int root 20200101000000Z 20210101000000Z
issue signer-expiredint "Quelor Revocation Test Signer Under Expired" v3_signer int-expired

# Revoke signer-revoked and publish int's CRLs.
CA_DIR=$work/db-int openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
  -revoke "$out/signer-revoked.pem" -crl_reason keyCompromise 2>/dev/null
CA_DIR=$work/db-int openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
  -gencrl -crldays 7300 -out "$out/int.crl.pem" 2>/dev/null
CA_DIR=$work/db-int openssl ca -config "$work/ca.cnf" -cert "$out/int.pem" -keyfile "$out/int.key" \
  -gencrl -crldays 10000 -out "$out/int-next.crl.pem" 2>/dev/null
openssl crl -in "$out/int.crl.pem" -outform DER -out "$out/int.crl.der"
openssl crl -in "$out/int-next.crl.pem" -outform DER -out "$out/int-next.crl.der"
cp "$work/db-int/index.txt" "$out/index.txt"
cp "$work/db-int/index.txt.attr" "$out/index.txt.attr"

# Signed messages over the content's SHA-256.
printf 'Quelor revocation test content: transfer 250.00 to account 24681357\n' > "$out/content.txt"
openssl dgst -sha256 -binary -out "$out/content.sha256" "$out/content.txt"

# sign <short name> <issuing CA to include|-> [more certificate files...]
sign() {
  name=$1 ca=$2
  shift 2
  : > "$work/extra.pem"
  [ "$ca" = - ] || cat "$out/$ca.pem" >> "$work/extra.pem"
  for f in "$@"; do cat "$out/$f.pem" >> "$work/extra.pem"; done
  if [ -s "$work/extra.pem" ]; then
    openssl cms -sign -binary -nodetach -outform DER -md sha256 -in "$out/content.sha256" \
      -signer "$out/signer-$name.pem" -inkey "$out/signer-$name.key" -certfile "$work/extra.pem" \
      -out "$out/msg-$name.der"
  else
    openssl cms -sign -binary -nodetach -outform DER -md sha256 -in "$out/content.sha256" \
      -signer "$out/signer-$name.pem" -inkey "$out/signer-$name.key" -out "$out/msg-$name.der"
  fi
  openssl base64 -A -in "$out/msg-$name.der" -out "$out/msg-$name.b64"
}

for s in good revoked ocspdown crlonly nosource unknown; do sign "$s" int; done
sign otherroot other-root
sign missing -
sign noca int-noca
sign expiredint int-expired

# Revocation store files.
cat "$out/int-missing.pem" "$out/int.crl.pem" > "$out/store.pem"
openssl x509 -in "$out/int-missing.pem" -outform DER -out "$out/store-cert.der"
cp "$out/int.crl.der" "$out/store-crl.der"
openssl crl2pkcs7 -in "$out/int.crl.pem" -certfile "$out/int-missing.pem" -outform DER -out "$out/store.p7b"
openssl crl2pkcs7 -in "$out/int.crl.pem" -certfile "$out/int-missing.pem" -outform PEM -out "$out/store-p7.pem"

# le32 <n>: n as four little-endian bytes, in printf escapes
le32() {
  printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}
# element <id> <file>: one serialized element {id, encoding 1, length, value}
element() {
  printf "$(le32 "$1")$(le32 1)$(le32 "$(wc -c < "$2")")"
  cat "$2"
}
openssl dgst -sha1 -binary -out "$work/sha1.bin" "$out/store-cert.der"
{
  printf "$(le32 0)$(le32 0x54524543)"
  element 3 "$work/sha1.bin"
  element 32 "$out/store-cert.der"
  element 33 "$out/int.crl.der"
  printf "$(le32 0)$(le32 0)$(le32 0)"
} > "$out/store.sst"

cat > "$out/README" <<TXT
Revocation and chain test PKI, made by tests/pki/make_revocation_pki.sh (openssl
command-line tool only); run it again to replace every file here. See the
script's header for what each file is and which loopback ports it names.
TXT
echo "made $(ls "$out" | wc -l) files in $out"
