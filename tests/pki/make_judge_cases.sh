#!/bin/sh
# Makes the cases of the OCSP and CRL judges under tests/data/judges with the
# openssl command-line tool only (plus awk and dd): a small PKI, OCSP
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
#   unknown.pem           under ca, never recorded in its database (the
#                         responder answers "unknown")
#   nocrlsign.pem         a CA whose key usage leaves out cRLSign
#   under-nocrlsign.pem   a certificate under nocrlsign
#   req-*.der             OCSP requests (-reqout): with a nonce, with
#                         another nonce
#   ocsp-*.der            OCSP responses (-respout), or hand-made ones for
#                         the error statuses (openssl asn1parse -genconf)
#   crl-*.der             CRLs (openssl ca -gencrl)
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

. "$here/ca_config.sh"
{
  ca_config_base
  ca_config_ocsp
  ca_config_signer
  cat <<'CNF'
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
fullname = URI:http://crl.quelor.test/ca.crl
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
CNF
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
issue unknown "Quelor Judge Test Unknown" v3_signer ca 20000101000000Z scratch
issue nocrlsign "Quelor Judge Test CA Without CRL Signing" v3_nocrlsign self
issue under-nocrlsign "Quelor Judge Test Under CA Without CRL Signing" v3_signer nocrlsign
issue other "Quelor Judge Test Unrelated CA" v3_root self
issue impostor "Quelor Judge Test CA" v3_root self  # ca's name, another key
mv "$out/ocsp.pem" "$out/ocsp-later.pem" "$out/other.pem" "$out/impostor.pem" "$work/"

ca_db() { CA_DIR=$work/db-ca openssl ca -config "$work/ca.cnf" -cert "$out/ca.pem" -keyfile "$work/ca.key" "$@" 2>/dev/null; }
ca_db -revoke "$out/revoked.pem" -crl_reason superseded
ca_db -revoke "$out/revoked-noreason.pem"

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

# genasn1 <file> <openssl asn1parse -genconf text>
genasn1() {
  printf '%s\n' "$2" > "$work/asn1.cnf"
  openssl asn1parse -genconf "$work/asn1.cnf" -out "$out/$1" > /dev/null
}
# OCSPResponse ::= SEQUENCE { responseStatus ENUMERATED, responseBytes [0] OPTIONAL }
genasn1 ocsp-try-later.der "$(printf 'asn1 = SEQUENCE:resp\n[resp]\nstatus = ENUMERATED:3')"
genasn1 ocsp-no-basic.der "$(printf 'asn1 = SEQUENCE:resp\n[resp]\nstatus = ENUMERATED:0')"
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
  row CrlGood crl crl.der ca.pem good.pem - $in_crl good
  row CrlRevoked crl crl.der ca.pem revoked.pem - $in_crl revoked:4
  row CrlRevokedWithoutReason crl crl.der ca.pem revoked-noreason.pem - $in_crl revoked:0
  row CrlOfAnotherIssuer crl crl-other-issuer.der ca.pem good.pem - $in_crl kOtherIssuer
  row CrlDelta crl crl-delta.der ca.pem good.pem - $in_crl kDelta
  row CrlNamingItsDistPoint crl crl-idp-full.der ca.pem good.pem - $in_crl good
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
