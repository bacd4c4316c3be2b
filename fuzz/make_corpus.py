#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target, fuzz/corpus/<target>/, from the
test fixtures under tests/data and a few hand-made inputs, each laid out as its
target reads it (see the header of fuzz/<target>.cpp). Re-runnable: every run
replaces the seed corpora with the same files (run it again after the
fixtures change, and commit the result).
"""
import pathlib
import shutil

ROOT = pathlib.Path(__file__).resolve().parent.parent
PKI = ROOT / "tests/data/pki"
PKI_REV = ROOT / "tests/data/pki-rev"
CORPUS = ROOT / "fuzz/corpus"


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
    return judge_seeds("ocsp", {"OcspGoodSignedByIssuer": [20, 200], "OcspGoodSignedByResponder": [-1]})


def crl_judge_seeds():
    return judge_seeds("crl", {"CrlRevoked": [30, 150, -1]})


TARGETS = {
    "line_reader_fuzz": line_reader_seeds,
    "transfer_fuzz": transfer_seeds,
    "base64_fuzz": base64_seeds,
    "signing_date_fuzz": signing_date_seeds,
    "store_file_fuzz": store_file_seeds,
    "pipeline_fuzz": pipeline_seeds,
    "client_wire_fuzz": client_wire_seeds,
    "ocsp_judge_fuzz": ocsp_judge_seeds,
    "crl_judge_fuzz": crl_judge_seeds,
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
