#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target, fuzz/corpus/<target>/, from the
test fixtures under tests/data and a few hand-made inputs, each laid out as its
target reads it (see the header of fuzz/<target>.cpp). Re-runnable: every run
replaces the seed corpora with the same files (run it again after the
fixtures change, and commit the result).
"""
import base64
import datetime
import hashlib
import pathlib
import re
import shutil
import subprocess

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


# --- DER and BER, for the walk to the certificates field ---------------------


def tlv(data: bytes, at: int):
    """The element at `at`: (tag bytes, contents start, contents end, element end); definite lengths only."""
    tag_end = at + 1
    if data[at] & 0x1F == 0x1F:
        while data[tag_end] & 0x80:
            tag_end += 1
        tag_end += 1
    first = data[tag_end]
    if first < 0x80:
        start, length = tag_end + 1, first
    else:
        n = first & 0x7F
        start, length = tag_end + 1 + n, int.from_bytes(data[tag_end + 1:tag_end + 1 + n], "big")
    return data[at:tag_end], start, start + length, start + length


def header(tag: bytes, length: int) -> bytes:
    if length < 0x80:
        return tag + bytes([length])
    n = (length.bit_length() + 7) // 8
    return tag + bytes([0x80 | n]) + length.to_bytes(n, "big")


def children(data: bytes, start: int, end: int):
    out, at = [], start
    while at < end:
        element = tlv(data, at)
        out.append((at, element))
        at = element[3]
    return out


def indefinite(data: bytes, depth: int) -> bytes:
    """The DER element data re-encoded with every constructed element down to depth (1: the outer one only)
    in indefinite length, closed by end-of-contents, as a streaming encoder writes it."""
    tag, start, end, _ = tlv(data, 0)
    if not tag[0] & 0x20 or depth == 0:
        return data
    inner = b"".join(indefinite(data[at:e[3]], depth - 1) for at, e in children(data, start, end))
    return tag + b"\x80" + inner + b"\x00\x00"


def signed_data_fields(message: bytes):
    """The message's SignedData fields as bytes, in order."""
    _, info_start, info_end, _ = tlv(message, 0)
    (_, oid), (explicit_at, explicit) = children(message, info_start, info_end)
    _, sd_start, sd_end, _ = tlv(message, explicit[1])
    return [message[at:e[3]] for at, e in children(message, sd_start, sd_end)]


def signed_message(fields) -> bytes:
    """A ContentInfo of id-signedData around SignedData fields, in DER."""
    signed_data = b"".join(fields)
    signed_data = header(b"\x30", len(signed_data)) + signed_data
    explicit = header(b"\xa0", len(signed_data)) + signed_data
    oid = bytes.fromhex("06092a864886f70d010702")
    return header(b"\x30", len(oid) + len(explicit)) + oid + explicit


def with_certificates(message: bytes, certificates) -> bytes:
    """The message with its certificates field holding certificates (None: no field)."""
    fields = [f for f in signed_data_fields(message) if f[0] != 0xA0]
    if certificates is not None:
        body = b"".join(certificates)
        fields.insert(3, header(b"\xa0", len(body)) + body)
    return signed_message(fields)


def pem_der(path: pathlib.Path) -> bytes:
    lines = path.read_text().split("-----")[2]
    return base64.b64decode("".join(lines.split()))


def cms_walk_seeds():
    data = ROOT / "tests/data"
    seeds = {}
    for name in ["pki/msg-good-rsa", "pki/msg-good-ec", "pki/msg-chain", "pki/msg-ski", "pki/msg-nocerts",
                 "pki/msg-detached", "pki-rev/msg-good", "pki-rev/msg-crlonly"]:
        seeds[name.replace("/msg-", "-") + ".der"] = (data / f"{name}.der").read_bytes()
    chain = (data / "pki/msg-chain.der").read_bytes()
    # BER: the levels down to the certificates field's elements indefinite
    # (as a streaming signer writes it), and every constructed element.
    seeds["pki-chain-indefinite.ber"] = indefinite(chain, 5)
    seeds["pki-chain-all-indefinite.ber"] = indefinite(chain, 64)
    certs = [pem_der(p) for p in [data / "pki/root.pem", data / "pki/inter.pem", data / "pki/signer-rsa.pem",
                                  data / "pki-rev/int.pem", data / "pki-rev/ocsp.pem"]]
    seeds["pki-chain-five-certs.der"] = with_certificates(chain, certs)
    seeds["pki-chain-no-field.der"] = with_certificates(chain, None)
    seeds["pki-chain-empty-field.der"] = with_certificates(chain, [])
    seeds["pki-chain-cut-in-certs.der"] = chain[:chain.find(certs[1]) + 40]
    seeds["pki-chain-cut-in-signer.der"] = chain[:-12]
    seeds["pki-chain-indefinite-cut.ber"] = seeds["pki-chain-indefinite.ber"][:-2]
    # Not messages, each once taken for one: the certificates field twice
    # (read as a message when the first field is taken out), and a
    # certificate whose signature algorithm's parameters hold elements of tag
    # 0 and length 0 in the long form (00 81 00), no ends of contents.
    fields = signed_data_fields(chain)
    seeds["pki-chain-certificates-twice.der"] = signed_message(fields[:4] + fields[3:])
    first = fields[3][tlv(fields[3], 0)[1]:tlv(fields[3], 0)[2]]
    cert_end = tlv(first, 0)[3]
    _, start, end, _ = tlv(first, 0)
    (_, tbs), (algorithm_at, algorithm), (signature_at, _) = children(first, start, end)
    oid_end = tlv(first, algorithm[1])[3]
    cert = (b"\x30\x80" + first[start:tbs[3]] + b"\x30\x80" + first[algorithm[1]:oid_end] +
            bytes.fromhex("3080" + "008100" * 3 + "0000") + b"\x00\x00" + first[signature_at:end] + b"\x00\x00")
    field = b"\xa0\x80" + cert + first[cert_end:] + b"\x00\x00"
    signed_data = b"\x30\x80" + b"".join(fields[:3]) + field + b"".join(fields[4:]) + b"\x00\x00"
    oid = bytes.fromhex("06092a864886f70d010702")
    seeds["pki-chain-long-form-zero-lengths.ber"] = b"\x30\x80" + oid + b"\xa0\x80" + signed_data + bytes(4)
    # SET OFs in the primitive form, which OpenSSL reads: the certificates
    # field, the digest algorithms.
    seeds["pki-chain-primitive-field.der"] = signed_message(fields[:3] + [b"\x80" + fields[3][1:]] + fields[4:])
    # Certificate choices besides plain certificates (an extendedCertificate
    # [0], an other format [3] of an OID and an ANY), which OpenSSL decodes and
    # does not parse as certificates; and the headers down to the field in
    # the high tag number form (one tag byte, and one led by 0x80), which
    # OpenSSL reads like the short form.
    cert_field = fields[3]
    _, field_start, field_end, _ = tlv(cert_field, 0)
    plain = [cert_field[at:e[3]] for at, e in children(cert_field, field_start, field_end)]
    other_format = bytes.fromhex("06032a0304") + b"\x05\x00"
    choices = [b"\xa0\x03\x02\x01\x00", plain[0], header(b"\xa3", len(other_format)) + other_format] + plain[1:]
    seeds["pki-chain-other-choices.der"] = signed_message(fields[:3] + [header(b"\xa0", len(b"".join(choices))) +
                                                                        b"".join(choices)] + fields[4:])
    high_fields = [b"\x1f\x02" + fields[0][1:], b"\x3f\x80\x11" + fields[1][1:], fields[2],
                   b"\xbf\x00" + cert_field[1:]] + fields[4:]
    high_signed = b"".join(high_fields)
    high_signed = header(b"\x3f\x10", len(high_signed)) + high_signed
    high_explicit = header(b"\xbf\x80\x00", len(high_signed)) + high_signed
    high_oid = b"\x1f\x06" + oid[1:]
    seeds["pki-chain-high-tag-numbers.der"] = header(b"\x3f\x10", len(high_oid) + len(high_explicit)) + high_oid + \
        high_explicit
    # A ContentInfo of id-signedData that ends after its type.
    seeds["signed-data-type-only.ber"] = b"\x30\x80" + oid + b"\x00\x00"
    seeds["pki-chain-primitive-digests.der"] = signed_message(fields[:1] + [b"\x11" + fields[1][1:]] + fields[2:])
    return seeds


def judge_rows(kind):
    """The rows of tests/data/judges/cases.txt of kind, in its order: (name, file)."""
    rows = []
    for line in (ROOT / "tests/data/judges/cases.txt").read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#") or words[0] == "slack":
            continue
        if words[1] == kind:
            rows.append((words[0], words[2]))
    return rows


def judge_seeds(kind, cuts):
    """Byte 0 selects the row (see fuzz/judge_fixtures.h): every row with its
    own file, then a few of the files cut short, and one with bit 7 set."""
    rows = judge_rows(kind)
    seeds = {}
    for index, (name, file) in enumerate(rows):
        seeds[name] = bytes([index]) + (ROOT / "tests/data/judges" / file).read_bytes()
    for name, lengths in cuts.items():
        index = [n for n, _ in rows].index(name)
        data = (ROOT / "tests/data/judges" / rows[index][1]).read_bytes()
        for length in lengths:
            seeds[f"{name}-cut-{len(data[:length])}"] = bytes([index]) + data[:length]
    first = rows[0][0]
    seeds[f"{first}-high-bit"] = bytes([0x80]) + seeds[first][1:]
    return seeds


def ocsp_judge_seeds():
    # Cut inside the response bytes, inside the signature, and by one byte.
    seeds = judge_seeds("ocsp", {"OcspGoodSignedByIssuer": [20, 200], "OcspGoodSignedByResponder": [-1]})
    return {**seeds, **ocsp_resign_seeds()}


def crl_judge_seeds():
    return {**judge_seeds("crl", {"CrlRevoked": [30, 150, -1]}), **crl_resign_seeds()}


# --- Re-signing seeds of the judge targets (see fuzz/resign_pki.h) ------------
# Unsigned structures: the targets sign them again with their in-process PKI,
# whose names, serials, times and issuer key are the ones here.


def der(tag: int, *parts: bytes) -> bytes:
    body = b"".join(parts)
    return header(bytes([tag]), len(body)) + body


def oid(dotted: str) -> bytes:
    numbers = [int(n) for n in dotted.split(".")]
    body = bytes([40 * numbers[0] + numbers[1]])
    for n in numbers[2:]:
        chunk = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            chunk.insert(0, 0x80 | (n & 0x7F))
        body += bytes(chunk)
    return der(0x06, body)


def integer(n: int) -> bytes:
    return der(0x02, n.to_bytes(n.bit_length() // 8 + 1, "big"))


def name(cn: str) -> bytes:
    return der(0x30, der(0x31, der(0x30, oid("2.5.4.3"), der(0x0C, cn.encode()))))


def extension(dotted: str, value: bytes, critical=False) -> bytes:
    return der(0x30, oid(dotted), der(0x01, b"\xff") if critical else b"", der(0x04, value))


def gmt(seconds: int) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ")


RESIGN_BASE = 2051222400  # 2035-01-01 00:00:00Z, as in resign_pki.h
ISSUER = name("Quelor Fuzz Issuer")
END_SERIAL, END_DP_SERIAL = 0x1001, 0x1002
DAY = 86400
ED25519 = der(0x30, oid("1.3.101.112"))
UNKNOWN_EXT = "1.3.6.1.4.1.99999.1"


def issuer_key_hash() -> bytes:
    """SHA-1 of the in-process issuer's public key (Ed25519, private bytes all 0x01), by the openssl command."""
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + bytes([1] * 32)
    spki = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"], input=pkcs8,
                          capture_output=True, check=True).stdout
    return hashlib.sha1(spki[-32:]).digest()


def resign_input(selector: int, offset: int, structure: bytes) -> bytes:
    return bytes([selector]) + offset.to_bytes(4, "big", signed=True) + structure


def single_response(serial, status, this_update, next_update=None, extensions=b"", key_hash=None):
    cert_id = der(0x30, der(0x30, oid("1.3.14.3.2.26"), b"\x05\x00"), der(0x04, hashlib.sha1(ISSUER).digest()),
                  der(0x04, key_hash), integer(serial))
    next_part = der(0xA0, der(0x18, gmt(next_update).encode())) if next_update is not None else b""
    ext_part = der(0xA1, der(0x30, extensions)) if extensions else b""
    return der(0x30, cert_id, status, der(0x18, gmt(this_update).encode()), next_part, ext_part)


def basic_response(singles, extensions=b"") -> bytes:
    ext_part = der(0xA1, der(0x30, extensions)) if extensions else b""
    data = der(0x30, der(0xA1, ISSUER), der(0x18, gmt(RESIGN_BASE).encode()), der(0x30, *singles), ext_part)
    return der(0x30, data, ED25519, der(0x03, b"\x00"))


def ocsp_resign_seeds():
    # Selector: 0x40, signer in bits 0-1 (issuer, responder, end, impostor),
    # 0x04 responder id by key, 0x08 no signer certificate, 0x10 the request
    # with the nonce, 0x80 the PKI's certificates as candidates.
    key_hash = issuer_key_hash()
    this, next_ = RESIGN_BASE - 3600, RESIGN_BASE + 7 * DAY
    good, unknown = b"\x80\x00", b"\x82\x00"
    revoked = der(0xA1, der(0x18, gmt(RESIGN_BASE - DAY).encode()), der(0xA0, der(0x0A, b"\x01")))

    def one(serial, status, extensions=b"", next_update=next_):
        return single_response(serial, status, this, next_update, extensions, key_hash)

    nonce = extension("1.3.6.1.5.5.7.48.1.2", der(0x04, b"quelor-fuzz-nonce"))
    other_nonce = extension("1.3.6.1.5.5.7.48.1.2", der(0x04, b"another-nonce"))
    good_basic = basic_response([one(END_SERIAL, good)])
    whole = der(0x30, der(0x0A, b"\x00"),
                der(0xA0, der(0x30, oid("1.3.6.1.5.5.7.48.1.1"), der(0x04, good_basic))))
    seeds = {
        "resign-good-by-issuer": resign_input(0x40, 0, good_basic),
        "resign-good-by-responder": resign_input(0x41, 0, good_basic),
        "resign-good-by-responder-key-id": resign_input(0x45, 0, good_basic),
        "resign-good-responder-offered": resign_input(0xC9, 0, whole),
        "resign-good-by-end-cert": resign_input(0x42, 0, good_basic),
        "resign-good-by-impostor": resign_input(0x43, 0, good_basic),
        "resign-revoked": resign_input(0x40, 0, basic_response([one(END_SERIAL, revoked)])),
        "resign-unknown": resign_input(0x40, 0, basic_response([one(END_SERIAL, unknown)])),
        "resign-about-another-first": resign_input(
            0x40, 0, basic_response([one(END_DP_SERIAL, revoked), one(END_SERIAL, good)])),
        "resign-no-next-update-years-later": resign_input(
            0x40, 2 * 365 * DAY, basic_response([one(END_SERIAL, good, next_update=None)])),
        "resign-by-responder-past-its-validity": resign_input(
            0x41, 2 * 365 * DAY, basic_response([one(END_SERIAL, good, next_update=None)])),
        "resign-past-next-update": resign_input(0x40, 8 * DAY, good_basic),
        "resign-before-this-update": resign_input(0x40, -3600 - 301, good_basic),
        "resign-nonce-echoed": resign_input(0x50, 0, basic_response([one(END_SERIAL, good)], nonce)),
        "resign-other-nonce": resign_input(0x50, 0, basic_response([one(END_SERIAL, good)], other_nonce)),
        "resign-unknown-ext-critical": resign_input(
            0x40, 0, basic_response([one(END_SERIAL, good)], extension(UNKNOWN_EXT, b"\x05\x00", True))),
        "resign-single-ext": resign_input(
            0x40, 0, basic_response([one(END_SERIAL, good, extension(UNKNOWN_EXT, b"\x05\x00"))])),
        "resign-try-later": resign_input(0x40, 0, der(0x30, der(0x0A, b"\x03"))),
    }
    return seeds


def crl(entries, extensions=b"", next_update=RESIGN_BASE + 30 * DAY, issuer=ISSUER) -> bytes:
    def utc(seconds):
        return der(0x17, gmt(seconds)[2:].encode())

    entry_part = der(0x30, *entries) if entries else b""
    ext_part = der(0xA0, der(0x30, extensions)) if extensions else b""
    next_part = utc(next_update) if next_update is not None else b""
    tbs = der(0x30, integer(1), ED25519, issuer, utc(RESIGN_BASE - DAY), next_part, entry_part, ext_part)
    return der(0x30, tbs, ED25519, der(0x03, b"\x00"))


def crl_entry(serial, reason=None, critical_unknown=False) -> bytes:
    extensions = b""
    if reason is not None:
        extensions += extension("2.5.29.21", der(0x0A, bytes([reason])))
    if critical_unknown:
        extensions += extension(UNKNOWN_EXT, b"\x05\x00", True)
    day = datetime.datetime.fromtimestamp(RESIGN_BASE - 2 * DAY, datetime.timezone.utc).strftime("%y%m%d%H%M%SZ")
    return der(0x30, integer(serial), der(0x17, day.encode()), der(0x30, extensions) if extensions else b"")


def crl_resign_seeds():
    # Selector: 0x40, 0x01 ask about the certificate with a distribution
    # point (serial 0x1002, else 0x1001), 0x02 the issuer without cRLSign,
    # 0x04 signed by the impostor's key.
    listed = crl([crl_entry(0x77, 6), crl_entry(END_DP_SERIAL, 1), crl_entry(0x1003)],
                 extension("2.5.29.20", integer(5)))
    dp = der(0x30, der(0xA0, der(0xA0, der(0x86, b"http://crl.quelor.test/fuzz.crl"))))
    return {
        "resign-good": resign_input(0x40, 0, listed),
        "resign-revoked": resign_input(0x41, 0, listed),
        "resign-no-next-update": resign_input(0x40, 3 * 365 * DAY, crl([], next_update=None)),
        "resign-past-next-update": resign_input(0x41, 31 * DAY, listed),
        "resign-its-dist-point": resign_input(
            0x41, 0, crl([crl_entry(END_DP_SERIAL, 4)], extension("2.5.29.28", dp, True))),
        "resign-delta": resign_input(0x40, 0, crl([], extension("2.5.29.27", integer(4)))),
        "resign-unknown-critical": resign_input(0x40, 0, crl([], extension(UNKNOWN_EXT, b"\x05\x00", True))),
        "resign-entry-unknown-critical": resign_input(0x41, 0, crl([crl_entry(END_DP_SERIAL, 1, True)])),
        "resign-removed": resign_input(0x41, 0, crl([crl_entry(END_DP_SERIAL, 8)])),
        # Once judged good: a removal entry hid another entry of the same serial.
        "resign-removed-and-listed": resign_input(
            0x41, 0, crl([crl_entry(0x77, 6), crl_entry(END_DP_SERIAL, 8), crl_entry(END_DP_SERIAL)])),
        "resign-issuer-without-crl-sign": resign_input(0x42, 0, listed),
        "resign-by-impostor": resign_input(0x44, 0, listed),
        "resign-other-issuer": resign_input(0x40, 0, crl([], issuer=name("Quelor Fuzz Other"))),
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
        "QUELOR_PORT": b"10265", "QUELOR_LISTEN_ADDRESS": b"127.0.0.1",
        "QUELOR_REPORT_DIR": b"/var/lib/quelor/reports",
        "QUELOR_TRUSTED_ROOTS_FILE": b"/etc/quelor/roots.pem", "QUELOR_TRUSTED_ROOTS_DIR": b"",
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
        "QUELOR_PORT": b"65536", "QUELOR_LISTEN_ADDRESS": b"localhost", "QUELOR_REPORT_DIR": b"", "QUELOR_DATE_SEPARATOR": b" /",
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
    "cms_walk_fuzz": cms_walk_seeds,
    "ocsp_judge_fuzz": ocsp_judge_seeds,
    "crl_judge_fuzz": crl_judge_seeds,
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
