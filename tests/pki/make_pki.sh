#!/bin/sh
# Makes the test PKI and signed messages under tests/data/pki with the openssl
# command-line tool only. Re-runnable:
#
#   make_pki.sh        replaces all files with new keys, certificates and
#                      messages (so commit the whole directory together);
#   make_pki.sh weak   replaces only the weak-cryptography fixtures (the last
#                      list below), issued by the root and intermediate that
#                      are already there; every other file stays as it is.
#
#   root.pem            self-signed root CA (RSA 2048), 2010-01-01 .. 2050-01-01
#   inter.pem           intermediate CA under the root (RSA 2048), 2010 .. 2049
#   signer-rsa.pem      signer under the intermediate, RSA 2048, 2020 .. 2045
#   signer-ec.pem       signer under the intermediate, ECDSA P-256, 2020 .. 2045
#   signer-notyet.pem   signer valid only from 2030-01-01 (to 2045)
#   signer-expired.pem  signer valid 2015-01-01 .. 2019-12-31
#   *.key               their private keys (test keys, no passphrase)
#   content.txt         the content text; content.sha256 its 32-byte SHA-256
#   other.txt           another text; other.sha256 its SHA-256
#   empty.sha256        SHA-256 of the empty text
#   msg-*.der           CMS SignedData (DER), msg-*.b64 the same as one Base64 line:
#     good-rsa, good-ec   signed content = content.sha256, signer cert included
#     ski                 as good-rsa, signer identified by subject key identifier
#     tampered            good-rsa with one byte of the signature value flipped
#     badcontent          good-rsa with one byte of the signed content flipped
#     other-hash          signed content = other.sha256
#     empty-text          signed content = empty.sha256
#     nocerts             good-rsa without any certificate
#     detached            signature over content.sha256, content not attached
#     notyet, expired     signed by signer-notyet / signer-expired
#     chain               good-rsa with the intermediate included as well
#
# Weak-cryptography fixtures: signed content = content.sha256, SHA-256 as the
# signer's digest, the signer cert and its issuing intermediate included,
# unless named otherwise. Weak: MD2/MD4/MD5 digests, RSA and DSA keys under
# 1024 bits, EC keys under 160 bits; SHA-1 is not weak.
#   signer-rsa512.pem     signer under the intermediate, RSA 512
#   signer-rsa1024.pem    signer under the intermediate, RSA 1024 (the bound)
#   signer-ec112.pem      signer under the intermediate, ECDSA secp112r1
#   signer-ec160.pem      signer under the intermediate, ECDSA brainpoolP160r1
#                         (a 160-bit order: the bound)
#   signer-dsa512.pem     signer under the intermediate, DSA 512
#   signer-md5.pem        signer under the intermediate, RSA 2048, certificate
#                         signed with MD5
#   signer-sha1.pem       as signer-md5, certificate signed with SHA-1
#   inter-md5.pem         intermediate under the root, RSA 2048, certificate
#                         signed with MD5
#   inter-rsa512.pem      intermediate under the root, RSA 512
#   signer-md5inter.pem   signer under inter-md5, RSA 2048
#   signer-rsa512inter.pem  signer under inter-rsa512, RSA 2048
#   store-weak.pem        a revocation store file: current, empty CRLs of the
#                         intermediate, inter-md5 and inter-rsa512 (next
#                         update some 24 years after they are made)
#   msg-*.der, msg-*.b64:
#     rsa512, rsa1024, ec112, ec160, dsa512, md5cert, sha1cert, md5inter,
#     rsa512inter          signed by signer-<that name>
#     md5, sha1            signed by signer-rsa with MD5 / SHA-1 as the digest
set -eu

mode=${1:-all}
case $mode in
  all | weak) ;;
  *)
    echo "usage: $0 [weak]" >&2
    exit 2
    ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
out=$here/../data/pki
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cat > "$work/ca.cnf" <<CNF
[ ca ]
default_ca = ca_here
[ ca_here ]
dir = $work
database = $work/index.txt
new_certs_dir = $work/certs
serial = $work/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
[ policy_any ]
countryName = optional
organizationName = optional
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ v3_root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_inter ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ v3_signer ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
mkdir "$work/certs"
: > "$work/index.txt"
echo 1000 > "$work/serial"

# rsa_key <file> [bits, default 2048]; ec_key <file> [curve, default P-256]
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:${2:-2048}" -out "$1" 2>/dev/null; }
ec_key() { openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:${2:-P-256}" -out "$1"; }

# issue <name> <subject CN> <extensions> <start> <end> <issuer name|self> [digest, default sha256]
issue() {
  openssl req -new -config "$work/ca.cnf" -key "$out/$1.key" -subj "/O=Quelor Test/CN=$2" \
    -out "$work/$1.csr"
  if [ "$6" = self ]; then
    openssl ca -batch -notext -config "$work/ca.cnf" -selfsign -keyfile "$out/$1.key" -md "${7:-sha256}" \
      -extensions "$3" -startdate "$4" -enddate "$5" -in "$work/$1.csr" -out "$out/$1.pem" 2>/dev/null
  else
    openssl ca -batch -notext -config "$work/ca.cnf" -cert "$out/$6.pem" -keyfile "$out/$6.key" -md "${7:-sha256}" \
      -extensions "$3" -startdate "$4" -enddate "$5" -in "$work/$1.csr" -out "$out/$1.pem" 2>/dev/null
  fi
}

# sign <message name> <signer> <content file> [extra options...]
sign() {
  name=$1 signer=$2 content=$3
  shift 3
  openssl cms -sign -binary -nodetach -outform DER -md sha256 -in "$content" \
    -signer "$out/$signer.pem" -inkey "$out/$signer.key" -out "$out/msg-$name.der" "$@"
}

if [ "$mode" = all ]; then

rsa_key "$out/root.key"
rsa_key "$out/inter.key"
rsa_key "$out/signer-rsa.key"
ec_key "$out/signer-ec.key"
rsa_key "$out/signer-notyet.key"
rsa_key "$out/signer-expired.key"

issue root "Quelor Test Root" v3_root 20100101000000Z 20500101000000Z self
issue inter "Quelor Test Intermediate" v3_inter 20100101000000Z 20490101000000Z root
issue signer-rsa "Quelor Test Signer RSA" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-ec "Quelor Test Signer EC" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-notyet "Quelor Test Signer Not Yet Valid" v3_signer 20300101000000Z 20450101000000Z inter
issue signer-expired "Quelor Test Signer Expired" v3_signer 20150101000000Z 20191231235959Z inter

printf 'Quelor test content: pay 100.00 to account 12345678\n' > "$out/content.txt"
printf 'Quelor test content: pay 999.00 to account 87654321\n' > "$out/other.txt"
openssl dgst -sha256 -binary -out "$out/content.sha256" "$out/content.txt"
openssl dgst -sha256 -binary -out "$out/other.sha256" "$out/other.txt"
: > "$work/empty.txt"
openssl dgst -sha256 -binary -out "$out/empty.sha256" "$work/empty.txt"

sign good-rsa signer-rsa "$out/content.sha256"
sign good-ec signer-ec "$out/content.sha256"
sign ski signer-rsa "$out/content.sha256" -keyid
sign other-hash signer-rsa "$out/other.sha256"
sign empty-text signer-rsa "$out/empty.sha256"
sign nocerts signer-rsa "$out/content.sha256" -nocerts
sign notyet signer-notyet "$out/content.sha256"
sign expired signer-expired "$out/content.sha256"
sign chain signer-rsa "$out/content.sha256" -certfile "$out/inter.pem"
openssl cms -sign -binary -outform DER -md sha256 -in "$out/content.sha256" \
  -signer "$out/signer-rsa.pem" -inkey "$out/signer-rsa.key" -out "$out/msg-detached.der"

# flip <file> <which OCTET STRING: first|last>: flips the low bit of the middle
# content byte of that OCTET STRING. In a message signed here the first is the
# signed content and the last the signature value (no unsigned attributes).
flip() {
  if [ "$2" = first ]; then pick='head -n 1'; else pick='tail -n 1'; fi
  line=$(openssl asn1parse -inform DER -in "$1" | grep 'prim: OCTET STRING' | $pick)
  off=$(echo "$line" | sed -n 's/^ *\([0-9]*\):.*/\1/p')
  hl=$(echo "$line" | sed -n 's/.*hl= *\([0-9]*\).*/\1/p')
  len=$(echo "$line" | sed -n 's/.* l= *\([0-9]*\).*/\1/p')
  pos=$((off + hl + len / 2))
  byte=$(od -An -tu1 -j "$pos" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$1" bs=1 seek="$pos" conv=notrunc 2>/dev/null
}
cp "$out/msg-good-rsa.der" "$out/msg-tampered.der"
flip "$out/msg-tampered.der" last
cp "$out/msg-good-rsa.der" "$out/msg-badcontent.der"
flip "$out/msg-badcontent.der" first

for f in "$out"/msg-*.der; do
  openssl base64 -A -in "$f" -out "${f%.der}.b64"
done

cat > "$out/README" <<TXT
Test PKI and signed messages, made by tests/pki/make_pki.sh (openssl command-line
tool only); run it again to replace every file here. See the script's header for
what each file is.
TXT
fi

# --- Weak cryptography ---------------------------------------------------------
# Made from the root and intermediate above (or already there), with serial
# numbers of their own.
echo 2000 > "$work/serial"
rsa_key "$out/signer-rsa512.key" 512
rsa_key "$out/signer-rsa1024.key" 1024
ec_key "$out/signer-ec112.key" secp112r1
ec_key "$out/signer-ec160.key" brainpoolP160r1
# OpenSSL 3 makes DSA keys under 1024 bits only by the FIPS 186-2 rules.
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:512 -pkeyopt type:fips186_2 \
  -out "$work/dsa512.param" 2>/dev/null
openssl genpkey -paramfile "$work/dsa512.param" -pkeyopt type:fips186_2 -out "$out/signer-dsa512.key"
rsa_key "$out/signer-md5.key"
rsa_key "$out/signer-sha1.key"
rsa_key "$out/inter-md5.key"
rsa_key "$out/inter-rsa512.key" 512
rsa_key "$out/signer-md5inter.key"
rsa_key "$out/signer-rsa512inter.key"

issue inter-md5 "Quelor Test Intermediate MD5" v3_inter 20100101000000Z 20490101000000Z root md5
issue inter-rsa512 "Quelor Test Intermediate RSA 512" v3_inter 20100101000000Z 20490101000000Z root
issue signer-rsa512 "Quelor Test Signer RSA 512" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-rsa1024 "Quelor Test Signer RSA 1024" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-ec112 "Quelor Test Signer EC secp112r1" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-ec160 "Quelor Test Signer EC brainpoolP160r1" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-dsa512 "Quelor Test Signer DSA 512" v3_signer 20200101000000Z 20450101000000Z inter
issue signer-md5 "Quelor Test Signer MD5 Certificate" v3_signer 20200101000000Z 20450101000000Z inter md5
issue signer-sha1 "Quelor Test Signer SHA-1 Certificate" v3_signer 20200101000000Z 20450101000000Z inter sha1
issue signer-md5inter "Quelor Test Signer Under MD5 Intermediate" v3_signer 20200101000000Z 20450101000000Z \
  inter-md5
issue signer-rsa512inter "Quelor Test Signer Under RSA 512 Intermediate" v3_signer 20200101000000Z \
  20450101000000Z inter-rsa512

weak="rsa512 rsa1024 ec112 ec160 dsa512 md5cert sha1cert md5inter rsa512inter md5 sha1"
for n in rsa512 rsa1024 ec112 ec160 dsa512; do
  sign "$n" "signer-$n" "$out/content.sha256" -certfile "$out/inter.pem"
done
sign md5cert signer-md5 "$out/content.sha256" -certfile "$out/inter.pem"
sign sha1cert signer-sha1 "$out/content.sha256" -certfile "$out/inter.pem"
sign md5inter signer-md5inter "$out/content.sha256" -certfile "$out/inter-md5.pem"
sign rsa512inter signer-rsa512inter "$out/content.sha256" -certfile "$out/inter-rsa512.pem"
# The last -md wins: these are signed with MD5 and SHA-1 as the digest.
sign md5 signer-rsa "$out/content.sha256" -certfile "$out/inter.pem" -md md5
sign sha1 signer-rsa "$out/content.sha256" -certfile "$out/inter.pem" -md sha1
for n in $weak; do
  openssl base64 -A -in "$out/msg-$n.der" -out "$out/msg-$n.b64"
done

: > "$work/crls.pem"
for ca in inter inter-md5 inter-rsa512; do
  openssl ca -batch -config "$work/ca.cnf" -gencrl -cert "$out/$ca.pem" -keyfile "$out/$ca.key" -md sha256 \
    -crldays 9000 -out "$work/$ca.crl.pem" 2>/dev/null
  cat "$work/$ca.crl.pem" >> "$work/crls.pem"
done
mv "$work/crls.pem" "$out/store-weak.pem"

echo "made $(ls "$out" | wc -l) files in $out ($mode)"
