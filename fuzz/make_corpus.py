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
    return {name: (PKI_REV / name).read_bytes() for name in names}


TARGETS = {
    "line_reader_fuzz": line_reader_seeds,
    "transfer_fuzz": transfer_seeds,
    "base64_fuzz": base64_seeds,
    "signing_date_fuzz": signing_date_seeds,
    "store_file_fuzz": store_file_seeds,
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
