#!/bin/sh
# Makes the cases of the OCSP and CRL judges under tests/data/judges with the
# openssl command-line tool only (plus awk, dd, sed and wc): a small PKI, OCSP
# responses and requests, CRLs, and the table cases.txt that says what the
# judges must make of each (tests/revocation_judges_test.cpp runs it).
# Re-runnable: every run replaces all files with new keys and signatures, so
# commit the whole directory together. No keys are kept: nothing is signed
# after this script.
#
# Every certificate is valid 2000-01-01 .. 2099-12-31 unless said otherwise,
# keys are ECDSA P-256. OCSP responses are
# made by `openssl ocsp` at the time the script runs; the CRLs carry fixed
# update times in 2030. Each row's judging time is written from the times
# its file says, so the committed files keep working whenever the test runs.
#
#   ca.pem                the issuer (self-signed; keyCertSign, cRLSign)
#   good.pem              under ca, not revoked
#   revoked.pem           under ca, revoked with reason superseded (4)
#   revoked-noreason.pem  under ca, revoked without a reason
#   good-dp.pem           under ca, naming the distribution point
#                         http://crl.quelor.test/ca.crl
#   revoked-dp.pem        as good-dp, revoked with reason keyCompromise (1)
#   good-dp-relative.pem  under ca, naming its distribution point by a name
#                         relative to ca (CN=Quelor Judge Test Partition 1)
#   unknown.pem           under ca, never recorded in its database (the
#                         responder answers "unknown")
#   nocrlsign.pem         a CA whose key usage leaves out cRLSign
#   under-nocrlsign.pem   a certificate under nocrlsign
#   req-*.der             OCSP requests (-reqout): with a nonce, with
#                         another nonce
#   ocsp-*.der            OCSP responses (-respout), or hand-made ones for
#                         the error statuses (openssl asn1parse -genconf)
#                         and for extensions the responder does not add
#                         (ocsp-ext-*.der: built with asn1parse -genconf,
#                         signed with openssl dgst -sign by ca)
#   crl-*.der             CRLs (openssl ca -gencrl), but crl-entry-ext-*.der,
#                         whose entry extensions openssl ca does not make:
#                         built and signed by ca as the hand-made responses
#   cases.txt             the table; see its header
#
# Made and used only here, with their keys: the delegated OCSP responder
# (EKU OCSPSigning, under ca), a second one valid only from 2090, an
# unrelated self-signed CA ("other") and an impostor that has ca's name but
# another key.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=$here/../data/judges
mkdir -p "$out"
rm -f "$out"/*
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The slack for clocks the test judges with: a response issued up to this
# many seconds after the judging time is still believed.
slack=300
crl_last_date=20300101000000Z
crl_next_date=20300201000000Z
# An extension no program knows: an OID of the UUID arc (X.667), made once.
unknown_oid=2.25.332750975334482064114173122290108827486

. "$here/ca_config.sh"
{
  ca_config_base
  ca_config_ocsp
  ca_config_signer
  cat <<CNF
[ v3_nocrlsign ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
[ crl_delta ]
# deltaCRLIndicator (BaseCRLNumber 1): openssl ca has no text form for it
deltaCRL = critical, DER:02:01:01
[ crl_idp_full ]
issuingDistributionPoint = critical, @idp_full
[ idp_full ]
# the certificate's distribution point second
fullname = URI:http://crl.quelor.test/ca-all.crl, URI:http://crl.quelor.test/ca.crl
[ crl_only_ca ]
issuingDistributionPoint = critical, @idp_only_ca
[ idp_only_ca ]
onlyCA = TRUE
[ crl_only_aa ]
issuingDistributionPoint = critical, @idp_only_aa
[ idp_only_aa ]
onlyAA = TRUE
[ crl_some_reasons ]
issuingDistributionPoint = critical, @idp_some_reasons
[ idp_some_reasons ]
onlysomereasons = keyCompromise, CACompromise
[ crl_indirect ]
issuingDistributionPoint = critical, @idp_indirect
[ idp_indirect ]
fullname = URI:http://crl.quelor.test/ca.crl
indirectCRL = TRUE
[ crl_idp_unreadable ]
# a NULL where a SEQUENCE belongs
issuingDistributionPoint = critical, DER:05:00
[ crl_idp_other ]
issuingDistributionPoint = critical, fullname:URI:http://crl.quelor.test/ca-2.crl
[ crl_idp_relative ]
issuingDistributionPoint = critical, relativename:partition_1
[ crl_idp_relative_other ]
issuingDistributionPoint = critical, relativename:partition_2
[ partition_1 ]
CN = Quelor Judge Test Partition 1
[ partition_2 ]
CN = Quelor Judge Test Partition 2
[ crl_unknown_critical ]
$unknown_oid = critical, ASN1:NULL
[ crl_unknown ]
# beside an extension known here, marked critical
authorityKeyIdentifier = critical, keyid:always
$unknown_oid = ASN1:NULL
[ dp_relative ]
relativename = partition_1
CNF
  # v3_signer naming a distribution point: by its URI, or by a name relative
  # to ca
  ca_config_signer | sed 's/^\[ v3_signer \]$/[ v3_signer_dp ]/'
  echo "crlDistributionPoints = URI:http://crl.quelor.test/ca.crl"
  ca_config_signer | sed 's/^\[ v3_signer \]$/[ v3_signer_dp_relative ]/'
  echo "crlDistributionPoints = dp_relative"
} > "$work/ca.cnf"

# newdb <ca name>: an empty CA database under $work/db-<name>
newdb() { ca_database "$work/db-$1"; }

# issue <name> <CN> <extensions> <issuer|self> [start [database]]
# Issues, valid from start (2000-01-01 by default) to 2099-12-31, through the
# issuer's database (or the one named), so that it knows the certificate.
# The key stays in $work; the certificate goes to $out.
issue() {
  name=$1 cn=$2 ext=$3 issuer=$4 start=${5:-20000101000000Z} db=${6:-$4}
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$name.key"
  openssl req -new -config "$work/ca.cnf" -key "$work/$name.key" -subj "/O=Quelor Judge Test/CN=$cn" \
    -out "$work/$name.csr"
  if [ "$issuer" = self ]; then
    set -- -selfsign -keyfile "$work/$name.key"
    db=$name
  else
    set -- -cert "$out/$issuer.pem" -keyfile "$work/$issuer.key"
  fi
  CA_DIR=$work/db-$db openssl ca -batch -notext -config "$work/ca.cnf" "$@" -extensions "$ext" \
    -startdate "$start" -enddate 20991231235959Z -in "$work/$name.csr" -out "$out/$name.pem" 2>/dev/null
}

for db in ca nocrlsign other impostor scratch; do newdb "$db"; done
echo 7000 > "$work/db-scratch/serial"  # serials ca's database never gives
export CA_DIR="$work/db-scratch"       # for commands that read the config without issuing

issue ca "Quelor Judge Test CA" v3_root self
issue ocsp "Quelor Judge Test OCSP Responder" v3_ocsp ca
issue ocsp-later "Quelor Judge Test OCSP Responder From 2090" v3_ocsp ca 20900101000000Z
issue good "Quelor Judge Test Good" v3_signer ca
issue revoked "Quelor Judge Test Revoked" v3_signer ca
issue revoked-noreason "Quelor Judge Test Revoked Without Reason" v3_signer ca
issue good-dp "Quelor Judge Test Good In Partition" v3_signer_dp ca
issue revoked-dp "Quelor Judge Test Revoked In Partition" v3_signer_dp ca
issue good-dp-relative "Quelor Judge Test Good In Relative Partition" v3_signer_dp_relative ca
issue unknown "Quelor Judge Test Unknown" v3_signer ca 20000101000000Z scratch
issue nocrlsign "Quelor Judge Test CA Without CRL Signing" v3_nocrlsign self
issue under-nocrlsign "Quelor Judge Test Under CA Without CRL Signing" v3_signer nocrlsign
issue other "Quelor Judge Test Unrelated CA" v3_root self
issue impostor "Quelor Judge Test CA" v3_root self  # ca's name, another key
mv "$out/ocsp.pem" "$out/ocsp-later.pem" "$out/other.pem" "$out/impostor.pem" "$work/"

ca_db() { CA_DIR=$work/db-ca openssl ca -config "$work/ca.cnf" -cert "$out/ca.pem" -keyfile "$work/ca.key" "$@" 2>/dev/null; }
ca_db -revoke "$out/revoked.pem" -crl_reason superseded
ca_db -revoke "$out/revoked-noreason.pem"
ca_db -revoke "$out/revoked-dp.pem" -crl_reason keyCompromise

# --- OCSP --------------------------------------------------------------------

# request <file> <cert> [openssl ocsp options]: a request about cert
request() {
  file=$1 cert=$2
  shift 2
  openssl ocsp -issuer "$out/ca.pem" -cert "$out/$cert.pem" -reqout "$work/$file" "$@"
}

# respond <file> <request> <signer> [openssl ocsp options]: the response of
# ca's database to a request in $work, signed by signer
respond() {
  file=$1 req=$2 signer=$3
  shift 3
  if [ -f "$out/$signer.pem" ]; then rsigner=$out/$signer.pem; else rsigner=$work/$signer.pem; fi
  openssl ocsp -index "$work/db-ca/index.txt" -CA "$out/ca.pem" -rsigner "$rsigner" -rkey "$work/$signer.key" \
    -reqin "$work/$req" -respout "$out/$file" "$@" > /dev/null
}

request req-good.der good
request req-revoked.der revoked
request req-revoked-noreason.der revoked-noreason
request req-unknown.der unknown
request req-good-nonce.der good -nonce
request req-good-other-nonce.der good -nonce
request req-good-no-nonce.der good -no_nonce
cp "$work/req-good-nonce.der" "$work/req-good-other-nonce.der" "$out/"

respond ocsp-good-by-ca.der req-good.der ca -nmin 60
respond ocsp-good-by-responder.der req-good.der ocsp -nmin 60
respond ocsp-good-by-responder-key-id.der req-good.der ocsp -nmin 60 -resp_key_id
respond ocsp-good-by-end-cert.der req-good.der good -nmin 60
respond ocsp-good-by-other.der req-good.der other -nmin 60
respond ocsp-revoked.der req-revoked.der ocsp -nmin 60
respond ocsp-revoked-noreason.der req-revoked-noreason.der ocsp -nmin 60
respond ocsp-unknown.der req-unknown.der ocsp -nmin 60
respond ocsp-good-nonce.der req-good-nonce.der ocsp -nmin 60
respond ocsp-good-no-nonce.der req-good-no-nonce.der ocsp -nmin 60
respond ocsp-good-no-next-update.der req-good.der ocsp
# Signed (now) by a responder valid only from 2090, and naming no next update:
# believable only when judged after 2090.
respond ocsp-good-by-later-responder.der req-good.der ocsp-later

# genasn1 <path> <openssl asn1parse -genconf text>
genasn1() {
  printf '%s\n' "$2" > "$work/asn1.cnf"
  openssl asn1parse -genconf "$work/asn1.cnf" -out "$1" > /dev/null
}
# OCSPResponse ::= SEQUENCE { responseStatus ENUMERATED, responseBytes [0] OPTIONAL }
genasn1 "$out/ocsp-try-later.der" "$(printf 'asn1 = SEQUENCE:resp\n[resp]\nstatus = ENUMERATED:3')"
genasn1 "$out/ocsp-no-basic.der" "$(printf 'asn1 = SEQUENCE:resp\n[resp]\nstatus = ENUMERATED:0')"
# The first 64 bytes of a good response: DER that ends inside itself.
dd if="$out/ocsp-good-by-ca.der" of="$out/ocsp-cut-short.der" bs=64 count=1 2>/dev/null

# --- CRLs --------------------------------------------------------------------

# crl <file> <CA> [openssl ca options]: a CRL of the CA's database, updated
# at the fixed times
crl() {
  file=$1 ca=$2
  shift 2
  if [ -f "$out/$ca.pem" ]; then cert=$out/$ca.pem; else cert=$work/$ca.pem; fi
  CA_DIR=$work/db-$ca openssl ca -config "$work/ca.cnf" -cert "$cert" -keyfile "$work/$ca.key" -gencrl \
    -crl_lastupdate "$crl_last_date" -crl_nextupdate "$crl_next_date" -out "$work/$file.pem" "$@" 2>/dev/null
  openssl crl -in "$work/$file.pem" -outform DER -out "$out/$file"
}

crl crl.der ca
crl crl-delta.der ca -crlexts crl_delta
crl crl-idp-full.der ca -crlexts crl_idp_full
crl crl-only-ca.der ca -crlexts crl_only_ca
crl crl-only-aa.der ca -crlexts crl_only_aa
crl crl-some-reasons.der ca -crlexts crl_some_reasons
crl crl-indirect.der ca -crlexts crl_indirect
crl crl-idp-unreadable.der ca -crlexts crl_idp_unreadable
crl crl-other-issuer.der other
crl crl-nocrlsign.der nocrlsign
crl crl-impostor.der impostor
crl crl-idp-other.der ca -crlexts crl_idp_other
crl crl-idp-relative.der ca -crlexts crl_idp_relative
crl crl-idp-relative-other.der ca -crlexts crl_idp_relative_other
crl crl-ext-unknown-critical.der ca -crlexts crl_unknown_critical
crl crl-ext-unknown.der ca -crlexts crl_unknown

# --- Extensions the openssl commands do not make -----------------------------

# Responses with extensions of their own and CRL entries with extensions of
# any kind: their to-be-signed part built with asn1parse -genconf, signed by
# ca with openssl dgst, and put together with der.

# der <tag, two hex digits> <file>...: one DER element of that tag whose
# content is the files' bytes
der() {
  tag=$1
  shift
  printf "$(cat "$@" | wc -c | awk -v tag=$((0x$tag)) '{
    head = sprintf("\\%03o", tag)
    if ($1 < 128) head = head sprintf("\\%03o", $1)
    else if ($1 < 256) head = head sprintf("\\201\\%03o", $1)
    else head = head sprintf("\\202\\%03o\\%03o", int($1 / 256), $1 % 256)
    print head
  }')"
  cat "$@"
}

# by_ca <out> <to-be-signed> [file...]: SEQUENCE { to-be-signed,
# ecdsa-with-SHA256, BIT STRING of ca's signature over it, the files' bytes },
# the form of a signed CRL and of a basic OCSP response
genasn1 "$work/ecdsa-sha256.der" "$(printf 'asn1 = SEQUENCE:alg\n[alg]\nalgorithm = OID:ecdsa-with-SHA256')"
by_ca() {
  target=$1 tbs=$2
  shift 2
  openssl dgst -sha256 -sign "$work/ca.key" -out "$work/sig.bin" "$tbs"
  { printf '\000'; cat "$work/sig.bin"; } > "$work/sig.bits"
  der 03 "$work/sig.bits" > "$work/sig.der"
  der 30 "$tbs" "$work/ecdsa-sha256.der" "$work/sig.der" "$@" > "$target"
}

# The extensions the hand-made files carry, as -genconf sections: one of an
# OID nobody knows, critical or not; a critical nonce (the extension of OCSP
# responses known here); a critical reason code (known for CRL entries).
ext_sections="[ext_unknown_critical]
id = OID:$unknown_oid
critical = BOOLEAN:TRUE
value = OCTWRAP,NULL
[ext_unknown]
id = OID:$unknown_oid
value = OCTWRAP,NULL
[ext_nonce_critical]
id = OID:1.3.6.1.5.5.7.48.1.2
critical = BOOLEAN:TRUE
value = OCTWRAP,FORMAT:HEX,OCTETSTRING:00112233445566778899AABBCCDDEEFF
[ext_reason_critical]
id = OID:CRLReason
critical = BOOLEAN:TRUE
value = OCTWRAP,ENUMERATED:4"

# ext_list <section> <extension section>...: a -genconf section, the SEQUENCE
# of those extensions
ext_list() {
  printf '[%s]\n' "$1"
  shift
  i=0
  for e in "$@"; do
    i=$((i + 1))
    printf 'e%d = SEQUENCE:%s\n' $i "$e"
  done
}

# good.pem's CertID, as openssl ocsp asks with it
certid() { openssl ocsp -reqin "$work/req-good.der" -req_text | sed -n "s/^ *$1: //p"; }
name_hash=$(certid 'Issuer Name Hash')
key_hash=$(certid 'Issuer Key Hash')
good_serial=$(certid 'Serial Number')
openssl x509 -in "$out/ca.pem" -outform DER -out "$work/ca.der"
der 30 "$work/ca.der" > "$work/ca-seq.der"
der a0 "$work/ca-seq.der" > "$work/certs.der"
genasn1 "$work/successful.der" 'asn1 = ENUMERATED:0'
genasn1 "$work/basic-oid.der" 'asn1 = OID:basicOCSPResponse'

# ocsp_ext <file> "<response extensions>" "<single response extensions>":
# ca's response (signed by ca, ca's certificate included, named by its key)
# that good.pem is good, at the CRLs' update times, with those extensions
ocsp_ext() {
  file=$1
  {
    printf 'asn1 = SEQUENCE:data\n[data]\nresponder = EXPLICIT:2,FORMAT:HEX,OCTETSTRING:%s\n' "$key_hash"
    printf 'produced = GENTIME:%s\nresponses = SEQUENCE:responses\n' "$crl_last_date"
    if [ -n "$2" ]; then printf 'extensions = EXPLICIT:1,SEQUENCE:response_exts\n'; fi
    printf '[responses]\nsingle = SEQUENCE:single\n[single]\nid = SEQUENCE:certid\nstatus = IMPLICIT:0,NULL\n'
    printf 'this = GENTIME:%s\nnext = EXPLICIT:0,GENTIME:%s\n' "$crl_last_date" "$crl_next_date"
    if [ -n "$3" ]; then printf 'extensions = EXPLICIT:1,SEQUENCE:single_exts\n'; fi
    printf '[certid]\nalgorithm = SEQUENCE:sha1\nname = FORMAT:HEX,OCTETSTRING:%s\n' "$name_hash"
    printf 'key = FORMAT:HEX,OCTETSTRING:%s\nserial = INTEGER:0x%s\n' "$key_hash" "$good_serial"
    printf '[sha1]\nalgorithm = OID:sha1\nparameters = NULL\n'
    ext_list response_exts $2  # each list split into its sections
    ext_list single_exts $3
    printf '%s\n' "$ext_sections"
  } > "$work/asn1.cnf"
  openssl asn1parse -genconf "$work/asn1.cnf" -out "$work/data.der" > /dev/null
  by_ca "$work/basic.der" "$work/data.der" "$work/certs.der"
  der 04 "$work/basic.der" > "$work/basic-octets.der"
  der 30 "$work/basic-oid.der" "$work/basic-octets.der" > "$work/response-bytes.der"
  der a0 "$work/response-bytes.der" > "$work/response-bytes-0.der"
  der 30 "$work/successful.der" "$work/response-bytes-0.der" > "$out/$file"
}

# crl_entry_ext <file> <entry extension>...: ca's CRL (version 2, at the
# fixed update times) listing revoked.pem alone, its entry with those
# extensions; the issuer as issue named ca
revoked_serial=$(openssl x509 -in "$out/revoked.pem" -noout -serial | sed 's/^serial=//')
crl_entry_ext() {
  file=$1
  shift
  {
    printf 'asn1 = SEQUENCE:tbs\n[tbs]\nversion = INTEGER:1\nsignature = SEQUENCE:alg\nissuer = SEQUENCE:issuer\n'
    printf 'this = UTCTIME:%s\nnext = UTCTIME:%s\nrevoked = SEQUENCE:revoked\n' "${crl_last_date#20}" \
      "${crl_next_date#20}"
    printf '[alg]\nalgorithm = OID:ecdsa-with-SHA256\n'
    printf '[issuer]\no = SET:o\ncn = SET:cn\n[o]\nattribute = SEQUENCE:o_attribute\n'
    printf '[cn]\nattribute = SEQUENCE:cn_attribute\n'
    printf '[o_attribute]\ntype = OID:organizationName\nvalue = UTF8:Quelor Judge Test\n'
    printf '[cn_attribute]\ntype = OID:commonName\nvalue = UTF8:Quelor Judge Test CA\n'
    printf '[revoked]\nentry = SEQUENCE:entry\n[entry]\nserial = INTEGER:0x%s\n' "$revoked_serial"
    printf 'date = UTCTIME:%s\nextensions = SEQUENCE:entry_exts\n' "${crl_last_date#20}"
    ext_list entry_exts "$@"
    printf '%s\n' "$ext_sections"
  } > "$work/asn1.cnf"
  openssl asn1parse -genconf "$work/asn1.cnf" -out "$work/tbs.der" > /dev/null
  by_ca "$out/$file" "$work/tbs.der"
}

ocsp_ext ocsp-ext-unknown-critical.der ext_unknown_critical ""
ocsp_ext ocsp-ext-single-unknown-critical.der "" ext_unknown_critical
ocsp_ext ocsp-ext-unknown.der "ext_nonce_critical ext_unknown" ext_unknown
crl_entry_ext crl-entry-ext-unknown-critical.der ext_reason_critical ext_unknown_critical
crl_entry_ext crl-entry-ext-unknown.der ext_reason_critical ext_unknown

# --- The table ---------------------------------------------------------------

# epoch <"Mon DD HH:MM:SS YYYY GMT">: the time as seconds since 1970
epoch() {
  printf '%s\n' "$1" | awk '{
    m = (index("JanFebMarAprMayJunJulAugSepOctNovDec", $1) + 2) / 3
    y = $4; if (m <= 2) { y -= 1; m += 12 }
    split($3, t, ":")
    days = 365 * y + int(y / 4) - int(y / 100) + int(y / 400) + int((153 * (m - 3) + 2) / 5) + $2 - 719469
    printf "%.0f\n", days * 86400 + t[1] * 3600 + t[2] * 60 + t[3]
  }'
}
# this_update / next_update <response>: of its (first) single response
ocsp_time() { openssl ocsp -respin "$out/$2" -resp_text -noverify 2>/dev/null | sed -n "s/^ *$1: //p" | head -n 1; }
this_update() { epoch "$(ocsp_time 'This Update' "$1")"; }
next_update() { epoch "$(ocsp_time 'Next Update' "$1")"; }
crl_last=$(epoch "$(openssl crl -inform DER -in "$out/crl.der" -noout -lastupdate | sed 's/^lastUpdate=//')")
crl_next=$(epoch "$(openssl crl -inform DER -in "$out/crl.der" -noout -nextupdate | sed 's/^nextUpdate=//')")

# inside <response>: a minute after its this-update; the hand-made responses
# without times are judged as the one they stand for
inside() { echo $(($(this_update "$1") + 60)); }
t=$(this_update ocsp-good-by-ca.der)
n=$(next_update ocsp-good-by-ca.der)
in_crl=$((crl_last + 86400))

{
  cat <<TXT
# The cases of the OCSP and CRL judges, made by tests/pki/make_judge_cases.sh
# with the files beside it. One case a line:
#   name kind file issuer cert request now expect
# kind      ocsp (CheckOcsp) or crl (CheckCrl)
# file      the response or the CRL (DER)
# issuer    the certificate of the issuer the judge trusts
# cert      the certificate asked about
# request   the request whose nonce the response must echo, or - for none
# now       the time to judge at, seconds since 1970
# expect    good, revoked:<CRL reason code>, or the failure reason by name
# The line "slack <seconds>" gives the slack for clocks of every case.
slack $slack
TXT
  row() { printf '%-30s %-4s %-36s %-13s %-24s %-24s %-11s %s\n' "$@"; }
  row OcspGoodSignedByIssuer ocsp ocsp-good-by-ca.der ca.pem good.pem - $(inside ocsp-good-by-ca.der) good
  row OcspGoodSignedByResponder ocsp ocsp-good-by-responder.der ca.pem good.pem - $(inside ocsp-good-by-responder.der) good
  row OcspResponderNamedByKeyId ocsp ocsp-good-by-responder-key-id.der ca.pem good.pem - $(inside ocsp-good-by-responder-key-id.der) good
  row OcspSignedWithoutOcspEku ocsp ocsp-good-by-end-cert.der ca.pem good.pem - $(inside ocsp-good-by-end-cert.der) kBadSignature
  row OcspSignedByUnrelatedKey ocsp ocsp-good-by-other.der ca.pem good.pem - $(inside ocsp-good-by-other.der) kBadSignature
  row OcspRevoked ocsp ocsp-revoked.der ca.pem revoked.pem - $(inside ocsp-revoked.der) revoked:4
  row OcspRevokedWithoutReason ocsp ocsp-revoked-noreason.der ca.pem revoked-noreason.pem - $(inside ocsp-revoked-noreason.der) revoked:0
  row OcspUnknown ocsp ocsp-unknown.der ca.pem unknown.pem - $(inside ocsp-unknown.der) kUnknown
  row OcspTryLater ocsp ocsp-try-later.der ca.pem good.pem - $((t + 60)) kNotSuccessful
  row OcspNoBasicResponse ocsp ocsp-no-basic.der ca.pem good.pem - $((t + 60)) kNoBasicResponse
  row OcspCutShort ocsp ocsp-cut-short.der ca.pem good.pem - $((t + 60)) kMalformed
  row OcspNonceEchoed ocsp ocsp-good-nonce.der ca.pem good.pem req-good-nonce.der $(inside ocsp-good-nonce.der) good
  row OcspOtherNonce ocsp ocsp-good-nonce.der ca.pem good.pem req-good-other-nonce.der $(inside ocsp-good-nonce.der) kOtherNonce
  row OcspNonceNotEchoed ocsp ocsp-good-no-nonce.der ca.pem good.pem req-good-nonce.der $(inside ocsp-good-no-nonce.der) good
  row OcspAboutAnotherCert ocsp ocsp-good-by-ca.der ca.pem revoked.pem - $(inside ocsp-good-by-ca.der) kNotNamed
  row OcspBeyondTheSlack ocsp ocsp-good-by-ca.der ca.pem good.pem - $((t - slack - 1)) kOutsideWindow
  row OcspJustWithinTheSlack ocsp ocsp-good-by-ca.der ca.pem good.pem - $((t - slack)) good
  row OcspLastSecondBeforeNextUpdate ocsp ocsp-good-by-ca.der ca.pem good.pem - $((n - 1)) good
  row OcspAtNextUpdate ocsp ocsp-good-by-ca.der ca.pem good.pem - $n kOutsideWindow
  row OcspNoNextUpdateYearsLater ocsp ocsp-good-no-next-update.der ca.pem good.pem - \
    $(($(this_update ocsp-good-no-next-update.der) + 10 * 365 * 86400)) good
  row OcspLaterResponderJudgedLater ocsp ocsp-good-by-later-responder.der ca.pem good.pem - \
    "$(epoch 'Jan  1 00:00:00 2095 GMT')" good
  row OcspLaterResponderNotYetValid ocsp ocsp-good-by-later-responder.der ca.pem good.pem - \
    "$(inside ocsp-good-by-later-responder.der)" kBadSignature
  row OcspUnknownCriticalExtension ocsp ocsp-ext-unknown-critical.der ca.pem good.pem - \
    "$(inside ocsp-ext-unknown-critical.der)" kUnhandledCritical
  row OcspUnknownCriticalSingleExt ocsp ocsp-ext-single-unknown-critical.der ca.pem good.pem - \
    "$(inside ocsp-ext-single-unknown-critical.der)" kUnhandledCritical
  row OcspUnknownExtsNotCritical ocsp ocsp-ext-unknown.der ca.pem good.pem - "$(inside ocsp-ext-unknown.der)" good
  row CrlGood crl crl.der ca.pem good.pem - $in_crl good
  row CrlRevoked crl crl.der ca.pem revoked.pem - $in_crl revoked:4
  row CrlRevokedWithoutReason crl crl.der ca.pem revoked-noreason.pem - $in_crl revoked:0
  row CrlOfAnotherIssuer crl crl-other-issuer.der ca.pem good.pem - $in_crl kOtherIssuer
  row CrlDelta crl crl-delta.der ca.pem good.pem - $in_crl kDelta
  row CrlNamingItsDistPoint crl crl-idp-full.der ca.pem good-dp.pem - $in_crl good
  row CrlNamingItsDistPointRevoked crl crl-idp-full.der ca.pem revoked-dp.pem - $in_crl revoked:1
  row CrlOfAnotherDistPoint crl crl-idp-other.der ca.pem good-dp.pem - $in_crl kOtherScope
  row CrlOfADistPointNoneNamed crl crl-idp-full.der ca.pem good.pem - $in_crl kOtherScope
  row CrlOfItsRelativeDistPoint crl crl-idp-relative.der ca.pem good-dp-relative.pem - $in_crl good
  row CrlOfAnotherRelativeDistPoint crl crl-idp-relative-other.der ca.pem good-dp-relative.pem - $in_crl kOtherScope
  row CrlUnknownCriticalExtension crl crl-ext-unknown-critical.der ca.pem good.pem - $in_crl kUnhandledCritical
  row CrlUnknownExtNotCritical crl crl-ext-unknown.der ca.pem revoked.pem - $in_crl revoked:4
  row CrlEntryUnknownCriticalExt crl crl-entry-ext-unknown-critical.der ca.pem revoked.pem - $in_crl \
    kUnhandledCritical
  row CrlOtherEntryUnknownCritical crl crl-entry-ext-unknown-critical.der ca.pem good.pem - $in_crl \
    kUnhandledCritical
  row CrlEntryUnknownExtNotCritical crl crl-entry-ext-unknown.der ca.pem revoked.pem - $in_crl revoked:4
  row CrlOnlyCaCerts crl crl-only-ca.der ca.pem good.pem - $in_crl kPartial
  row CrlOnlyAttributeCerts crl crl-only-aa.der ca.pem good.pem - $in_crl kPartial
  row CrlOnlySomeReasons crl crl-some-reasons.der ca.pem good.pem - $in_crl kPartial
  row CrlIndirect crl crl-indirect.der ca.pem good.pem - $in_crl kPartial
  row CrlUnreadableDistPoint crl crl-idp-unreadable.der ca.pem good.pem - $in_crl kUnreadableScope
  row CrlIssuerWithoutCrlSign crl crl-nocrlsign.der nocrlsign.pem under-nocrlsign.pem - $in_crl kMayNotSignCrls
  row CrlSignedByAnotherKey crl crl-impostor.der ca.pem good.pem - $in_crl kBadSignature
  row CrlBeyondTheSlack crl crl.der ca.pem good.pem - $((crl_last - slack - 1)) kOutsideWindow
  row CrlJustWithinTheSlack crl crl.der ca.pem good.pem - $((crl_last - slack)) good
  row CrlAtNextUpdate crl crl.der ca.pem good.pem - $crl_next kOutsideWindow
} > "$out/cases.txt"
# A time that did not come out leaves its row short: fail here, not in the test.
awk '!/^#/ && $1 != "slack" && NF != 8 { print "cases.txt: a short row: " $0; bad = 1 } END { exit bad }' \
  "$out/cases.txt" >&2

cat > "$out/README" <<TXT
Cases of the OCSP and CRL judges, made by tests/pki/make_judge_cases.sh (openssl
command-line tool only); run it again to replace every file here. cases.txt
says what each case is and what the judges must make of it.
TXT
echo "made $(ls "$out" | wc -l) files in $out"
