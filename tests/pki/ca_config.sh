# The part of the openssl ca configuration that the CA scripts here share:
# one CA section serves every CA of a script, the CA_DIR environment
# variable naming the issuing CA's database; requests name no subject of
# their own; the root and intermediate extensions. ca_config_ocsp and
# ca_config_signer give two more sections that scripts may take, and
# ca_database makes a database for a CA. Each script appends its own
# extension sections. Sourced, not run.

ca_config_base() {
  cat <<'CNF'
[ ca ]
default_ca = ca_here
[ ca_here ]
dir = $ENV::CA_DIR
database = $dir/index.txt
new_certs_dir = $dir/certs
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
[ policy_any ]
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
[ v3_int ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
}

# [ v3_ocsp ]: a delegated OCSP responder (OCSP signing usage, no check of
# its own revocation).
ca_config_ocsp() {
  cat <<'CNF'
[ v3_ocsp ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
}

# [ v3_signer ]: an end certificate that signs, naming no revocation source.
ca_config_signer() {
  cat <<'CNF'
[ v3_signer ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
}

# ca_database <dir>: an empty CA database in dir (made when missing), with
# serials from 1000.
ca_database() {
  mkdir -p "$1/certs"
  : > "$1/index.txt"
  echo "unique_subject = no" > "$1/index.txt.attr"
  echo 1000 > "$1/serial"
  echo 01 > "$1/crlnumber"
}
