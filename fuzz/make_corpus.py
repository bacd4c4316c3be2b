#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target, fuzz/corpus/<target>/, from the
test fixtures under tests/data and a few hand-made inputs, each laid out as its
target reads it (see the header of fuzz/<target>.cpp). Re-runnable: every run
replaces the seed corpora with the same files (run it again after the
fixtures change, and commit the result).
"""
import hashlib
import pathlib
import re
import shutil

ROOT = pathlib.Path(__file__).resolve().parent.parent
PKI = ROOT / "tests/data/pki"
PKI_REV = ROOT / "tests/data/pki-rev"
CORPUS = ROOT / "fuzz/corpus"
JUDGES = ROOT / "tests/data/judges"


def chunked(field: bytes) -> bytes:
    """A field as transfer chunks of at most 999 bytes, then the move to the next field."""
    out = b""
    while field:
        out += b"%03d" % min(len(field), 999) + field[:999]
        field = field[999:]
    return out + b"000"


def line_reader_seeds():
    line_reads = bytes(8)
    mixed = bytes([0, 0x80 + 3, 0, 0x80 + 127, 0x80 + 1, 0, 0, 0])
    return {
        "commands": b"\x00" + line_reads + b"SERV 1\r\nPING\r\nDATA\r\nQUIT\r\n",
        "crlf-pieces": b"\x02" + line_reads + b"a\rb\r\n\r\n\n\rc\n",
        "mixed-reads": b"\xff" + mixed + b"DATA\r\n003abc" + b"x" * 127 + b"y\r\nlast",
        "long-line": b"\x40" + line_reads + b"L" * 16385 + b"\n",
    }


def transfer_seeds():
    content = (PKI / "content.txt").read_bytes()
    signature = (PKI / "msg-good-ec.b64").read_bytes().strip()
    request = chunked(content) + chunked(signature) + b"0073240131" + b"-10"
    return {
        "request": b"\xff\xff" + request,
        "request-small-pieces": b"\x02\xff" + request,
        "over-bound": b"\x10\x01" + chunked(content) + b"-10",
        "extra-fields": b"\x00\xff" + b"001a000002bc000003def" + b"000004ghij-10",
        "hex-and-blank-lengths": b"\x07\xff" + b"$03abc 02de0x1f-01",
        "not-a-length": b"\x00\xff" + b"003abcXYZ",
    }


def base64_seeds():
    return {
        "message": b"\x00" + (PKI / "msg-good-ec.b64").read_bytes(),
        "padded": b"\x05QUJDRA==",
        "pad-inside": b"\x11QQ==QUJD",
        "lines-and-stray-bytes": b"\x3fQUJD\r\nRA==\x80\xffQ U J",
        "lone-sextet": b"\x02QUJDR",
    }


def signing_date_seeds():
    mdy_slash = b"\x04/"
    return {
        "mdy": mdy_slash + b"3080315",
        "dmy": b"\x05/3080315",
        "dot-separator": b"\x04.9991231",
        "first-day-1601": mdy_slash + b"-990101",
        "hex-year": mdy_slash + b"$100704",
        "blanks": mdy_slash + b"308 3 1",
        "leap-day": mdy_slash + b"3000229XYZ",
        "two-byte-separator": b"\x08- 3240131",
        "other-format": b"\x06/\x0add/MM/yyyy3080315",
        "bad-year": mdy_slash + b"ABC0315",
    }


def store_file_seeds():
    names = ["store.pem", "store-cert.der", "store-crl.der", "store.p7b", "store-p7.pem", "store.sst"]
    seeds = {name: (PKI_REV / name).read_bytes() for name in names}
    # Two CRLs of one issuer, in both orders (PKCS #7 keeps CRLs sorted).
    crls = [(PKI_REV / name).read_bytes() for name in ["int.crl.pem", "int-next.crl.pem"]]
    seeds["two-crls.pem"] = crls[0] + crls[1]
    seeds["two-crls-reversed.pem"] = crls[1] + crls[0]
    return seeds


def pipeline_seeds():
    # Byte 0: bit 0 encode the rest (bit 5: in lines); bits 1-2 the date
    # (1: 31 January 2024, 2: 15 June 2017); bits 3-4 the content
    # (1: pki/other.txt, 2: empty, 3: pki-rev/content.txt).
    encode, jan2024, jun2017 = 0x01, 0x02, 0x04
    other, empty, rev_content, lines = 0x08, 0x10, 0x18, 0x20
    der = {
        "pki/msg-good-rsa": encode | jan2024,
        "pki/msg-good-ec": encode,
        "pki/msg-chain": encode | jan2024 | lines,
        "pki/msg-ski": encode | jan2024,
        "pki/msg-tampered": encode | jan2024,
        "pki/msg-other-hash": encode | jan2024 | other,
        "pki/msg-empty-text": encode | jan2024 | empty,
        "pki/msg-detached": encode | jan2024,
        "pki/msg-nocerts": encode | jan2024,
        "pki/msg-expired": encode | jun2017,
        # Weak cryptography, refused: an MD5 signer digest, an RSA-512 signer key.
        "pki/msg-md5": encode | jan2024,
        "pki/msg-rsa512": encode | jan2024,
        # Revocation answered by the store's CRL: these reach the chain check.
        "pki-rev/msg-good": encode | jan2024 | rev_content,
        "pki-rev/msg-nosource": encode | rev_content | lines,
        "pki-rev/msg-revoked": encode | jan2024 | rev_content,
        "pki-rev/msg-missing": encode | jan2024 | rev_content,
        "pki-rev/msg-noca": encode | jan2024 | rev_content,
        "pki-rev/msg-otherroot": encode | jan2024 | rev_content,
    }
    seeds = {}
    for name, flags in der.items():
        seeds[name.replace("/msg-", "-") + ".der"] = bytes([flags]) + (ROOT / "tests/data" / f"{name}.der").read_bytes()
    for name, flags in [("pki/msg-chain", jan2024), ("pki/msg-notyet", jan2024), ("pki-rev/msg-good", rev_content)]:
        seeds[name.replace("/msg-", "-") + ".b64"] = bytes([flags]) + (ROOT / "tests/data" / f"{name}.b64").read_bytes()
    return seeds


def client_wire_seeds():
    def frame(reply: bytes) -> bytes:
        """A reply frame as the service writes it."""
        if not reply:
            return b"000-10"
        return chunked(reply)[:-3] + b"-10"

    def answer(reply: bytes) -> bytes:
        return b"220 Data\r\n220 TURN\r\nDATA \r\n" + frame(reply)

    greeting = b"230 Welcome to the Quelor Verify Server\r\n230 Server CRC: 0123ABCD\r\n"
    replies = [b"OK", b"-1^89802016^Mismatched digital signature hash values.",
               b"-1^Certificate Chain Error: The certificate is revoked", b"-2^Error: 'ABC' is not a valid integer value"]
    session = greeting + b"".join(answer(r) for r in replies)
    long_reply = b"-1^Certificate Chain Error: " + b"x" * 1472
    no_bound = b"\xff"
    return {
        "session": b"\x00" + no_bound + session,
        "session-small-pieces": b"\x02" + no_bound + session,
        "long-reply": b"\x00\x5e" + greeting + answer(long_reply),
        "over-bound": b"\x00\x5d" + greeting + answer(long_reply),
        "integer-rule-lengths": b"\x00" + no_bound + greeting + b"220 Data\n220 TURN\nDATA \n  2OK+00x0A-2^Error: -01",
        "dropped-chunks": b"\x00" + no_bound + greeting + answer(b"OK")[:-3] + b"000003xyz-10",
        "not-a-length": b"\x00" + no_bound + greeting + b"220 Data\r\n220 TURN\r\nDATA \r\nabcOK-10",
        "empty-reply": b"\x00" + no_bound + greeting + answer(b""),
        "other-greeting": b"\x00" + no_bound + b"220 Hello\r\n230 Server CRC: 0123ABCD\r\n",
        "out-of-protocol": b"\x00" + no_bound + greeting + b"440 Unknown \"DATA\"\r\n",
        "long-line": b"\x40" + no_bound + b"L" * 16385 + b"\n",
        "request-fields": b"\x07" + no_bound + bytes(range(10)) + b"\n" + b"Q" * 1998 + b"\n3240131",
    }


def revocation_cache_seeds():
    """Byte 0 flags, the .id text with its length in two bytes (little-endian),
    a file name with its length in one byte, then the .der."""
    named_by_content, der_by_hash, fix_id, no_der, der_other, der_dir, id_other, get_first = (1 << i for i in range(8))

    def sha(data: bytes) -> str:
        return hashlib.sha256(data).hexdigest()

    def escape(text: bytes) -> bytes:
        return b"".join(bytes([b]) if 0x20 < b < 0x7F and b != 0x5C else b"\\x%02x" % b for b in text)

    def id_text(kind, key, url, der, stored=b"2024-05-01T12:00:00.123456789Z", size=None, version=b"1"):
        return (b"format: quelor-revocation-answer " + version + b"\n" + b"kind: " + kind + b"\n" +
                b"key: " + escape(key) + b"\n" + b"url: " + escape(url) + b"\n" +
                b"der-sha256: " + sha(der).encode() + b"\n" +
                b"der-bytes: " + (b"%d" % len(der) if size is None else size) + b"\n" + b"stored: " + stored + b"\n")

    def seed(flags, text, name, der):
        return bytes([flags]) + len(text).to_bytes(2, "little") + text + bytes([len(name)]) + name + der

    def id_name(kind, key):
        return sha(kind + b"\n" + key).encode() + b".id"

    ocsp = (JUDGES / "ocsp-good-by-ca.der").read_bytes()
    crl = (PKI_REV / "int.crl.der").read_bytes()
    ocsp_key = b"ocsp\x00issuer-and-serial \\ 01"
    crl_key = b"http://crl.example/int.crl"
    url = b"http://ocsp.example/ a\\b"
    ocsp_id = id_text(b"ocsp", ocsp_key, url, ocsp)
    crl_id = id_text(b"crl", crl_key, crl_key, crl, stored=b"1970-01-01T00:00:00.000000000Z")
    ocsp_name = id_name(b"ocsp", ocsp_key)
    altered = ocsp[:-1] + bytes([ocsp[-1] ^ 1])
    return {
        "ocsp-whole": seed(named_by_content, ocsp_id, ocsp_name, ocsp),
        "crl-whole": seed(named_by_content | get_first, crl_id, id_name(b"crl", crl_key), crl),
        "named-as-given": seed(0, ocsp_id, ocsp_name, ocsp),
        "name-of-another-key": seed(0, ocsp_id, id_name(b"crl", ocsp_key), ocsp),
        "der-altered": seed(named_by_content, ocsp_id, ocsp_name, altered),
        "der-named-by-hash": seed(named_by_content | der_by_hash, ocsp_id, ocsp_name, altered),
        "id-fixed": seed(named_by_content | fix_id, ocsp_id, ocsp_name, altered),
        "der-missing": seed(named_by_content | no_der, ocsp_id, ocsp_name, ocsp),
        "der-fifo": seed(named_by_content | der_other, ocsp_id, ocsp_name, ocsp),
        "der-directory": seed(named_by_content | der_dir, ocsp_id, ocsp_name, ocsp),
        "id-fifo": seed(named_by_content | id_other, ocsp_id, ocsp_name, ocsp),
        "der-cut-short": seed(named_by_content, ocsp_id, ocsp_name, ocsp[:-5]),
        "other-version": seed(named_by_content, id_text(b"crl", crl_key, b"", crl, version=b"2"), b"a.id", crl),
        "size-leading-zero": seed(named_by_content, id_text(b"crl", crl_key, b"u", crl, size=b"0%d" % len(crl)),
                                  b"", crl),
        "month-13": seed(named_by_content, id_text(b"ocsp", b"k", b"u", ocsp, stored=b"2024-13-01T00:00:00.000000000Z"),
                         b"", ocsp),
        "six-lines": seed(named_by_content, ocsp_id.rsplit(b"\n", 2)[0] + b"\n", b"", ocsp),
        "der-shaped-name": seed(0, ocsp_id, ocsp_name[:64] + b"-" + sha(ocsp).encode() + b".der", ocsp),
        "other-name": seed(0, b"notes\n", b"notes.txt", b"text"),
        "temporary-name": seed(0, ocsp_id, b"." + ocsp_name + b".tmp-0123456789abcdef", ocsp),
        # "@" written as an escape: no .id the store writes, so none it reads.
        "needless-escape": seed(named_by_content, ocsp_id.replace(b"/\\x20a", b"/\\x40a"), ocsp_name, ocsp),
    }


def settings_seeds():
    """Records separated by NUL: a byte choosing the variable (its index in
    SettingVariables(), read from platform/os/settings.cpp), then the value."""
    table = (ROOT / "platform/os/settings.cpp").read_text()
    names = re.findall(r'"(QUELOR_[A-Z_]+)"', table[table.index("kVariables[]"):table.index("};", table.index("kVariables[]"))])

    def record(name: str, value: bytes) -> bytes:
        # The index plus the number of variables: the same variable, and never the separator.
        return bytes([names.index(name) + len(names)]) + value

    valid = {
        "QUELOR_PORT": b"10265", "QUELOR_REPORT_DIR": b"/var/lib/quelor/reports",
        "QUELOR_REVOCATION_STORE": b"/etc/quelor/store.sst", "QUELOR_UNIT_DIR": b"/usr/lib/quelor",
        "QUELOR_SHORT_DATE_FORMAT": b"dd/MM/yyyy", "QUELOR_DATE_SEPARATOR": b".",
        "QUELOR_MAX_TRANSFER_BYTES": b"67108864", "QUELOR_MAX_TOTAL_TRANSFER_BYTES": b"18446744073709551615",
        "QUELOR_RECEIVE_POLL_US": b"100000", "QUELOR_ACCEPT_WEAK_CRYPTO": b"1",
        "QUELOR_REVOCATION_CACHE_DIR": b"", "QUELOR_REVOCATION_CACHE_BYTES": b"0",
        "QUELOR_MAX_REVOCATION_STORE_BYTES": b"0016777216", "QUELOR_CHAIN_CACHE_ENTRIES": b"4096",
        "QUELOR_MAX_MESSAGE_CERTIFICATES": b"1000", "QUELOR_MAX_SESSIONS": b"1",
        "QUELOR_IDLE_TIMEOUT_SECONDS": b"604800", "QUELOR_METRICS_ADDRESS": b"[::1]:10266",
    }
    invalid = {
        "QUELOR_PORT": b"65536", "QUELOR_REPORT_DIR": b"", "QUELOR_DATE_SEPARATOR": b" /",
        "QUELOR_MAX_TRANSFER_BYTES": b"0", "QUELOR_MAX_TOTAL_TRANSFER_BYTES": b"18446744073709551616",
        "QUELOR_RECEIVE_POLL_US": b"100001", "QUELOR_ACCEPT_WEAK_CRYPTO": b"yes",
        "QUELOR_REVOCATION_CACHE_BYTES": b"-1", "QUELOR_MAX_SESSIONS": b"1k",
        "QUELOR_IDLE_TIMEOUT_SECONDS": b"5s", "QUELOR_METRICS_ADDRESS": b"localhost:10266",
    }
    seeds = {}
    for name in names:
        seeds[name.lower() + "-valid"] = record(name, valid[name])
    for name, value in invalid.items():
        seeds[name.lower() + "-invalid"] = record(name, value)
    seeds["all-valid"] = b"\x00".join(record(name, valid[name]) for name in names)
    seeds["one-invalid-among-valid"] = b"\x00".join(
        [record(name, valid[name]) for name in names] + [record("QUELOR_PORT", b"0")])
    # Numbers of more than 19 digits: leading zeros, and 2^64 - 1 above.
    seeds["leading-zeros"] = record("QUELOR_MAX_TRANSFER_BYTES", b"000000000000000000001024")
    seeds["metrics-ipv4"] = record("QUELOR_METRICS_ADDRESS", b"127.0.0.1:10266")
    seeds["metrics-ipv6-mapped"] = record("QUELOR_METRICS_ADDRESS", b"[::ffff:127.0.0.1]:1")
    return seeds


TARGETS = {
    "line_reader_fuzz": line_reader_seeds,
    "transfer_fuzz": transfer_seeds,
    "base64_fuzz": base64_seeds,
    "signing_date_fuzz": signing_date_seeds,
    "store_file_fuzz": store_file_seeds,
    "pipeline_fuzz": pipeline_seeds,
    "client_wire_fuzz": client_wire_seeds,
    "revocation_cache_fuzz": revocation_cache_seeds,
    "settings_fuzz": settings_seeds,
}


def main():
    for target, seeds in TARGETS.items():
        directory = CORPUS / target
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for name, data in seeds().items():
            (directory / name).write_bytes(data)
        print(f"{target}: {len(list(directory.iterdir()))} seeds")


if __name__ == "__main__":
    main()
