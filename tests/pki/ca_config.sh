# The part of the openssl ca configuration that the CA scripts here share:
# one CA section serves every CA of a script, the CA_DIR environment
# variable naming the issuing CA's database; requests name no subject of
# their own; the root and intermediate extensions. Each script appends its
# own extension sections. Sourced, not run.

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
