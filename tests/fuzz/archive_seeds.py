"""Writes the archive fuzzer's seeds into the directory given: small zips, tars plain and
compressed, an archive within an archive, a member marked encrypted."""

import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from archive_files import tar_of, zip_of  # noqa: E402


def main(directory):
    members = {"a.txt": b"alpha\n" * 40, "b/c.bin": bytes(range(256)) * 3, "d": b"xyz"}
    inner = zip_of(members)
    seeds = {
        "zip": inner,
        "stored.zip": zip_of(members, zipfile.ZIP_STORED),
        "nested.zip": zip_of({"inner.zip": inner, "x.tar": tar_of(members, "w")}),
        "plain.tar": tar_of(members, "w"),
        "tar.gz": tar_of({**members, "in.zip": inner}, "w:gz"),
        "tar.bz2": tar_of(members, "w:bz2"),
        "tar.xz": tar_of(members, "w:xz"),
        "encrypted.zip": inner.replace(b"PK\x03\x04\x14\x00\x00", b"PK\x03\x04\x14\x00\x01"),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
