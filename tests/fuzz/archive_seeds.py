"""Writes the archive fuzzer's seeds into the directory given: small zips, tars plain and
compressed, an archive within an archive, a member marked encrypted."""

import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import hostile_archives as hostile  # noqa: E402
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
    payload, benign = members["b/c.bin"], members["a.txt"]
    damaged_first = hostile.damaged_first_header(payload, benign)
    seeds.update({
        "size-lie.zip": hostile.zip_with_sizes("e.com", payload, 100),
        "stored-size-lie.zip": hostile.stored_with_sizes(payload, 0),
        "packed-size-lie.zip": hostile.zip_with_compressed_size("e.com", payload, 10),
        "hardlink.tar": hostile.hardlink_with_data(payload, benign),
        "damaged-first.tar.bz2": hostile.compressed(damaged_first, "bz2"),
        "damaged-middle.tar.xz": hostile.compressed(
            hostile.damaged_middle_header(payload, benign), "xz"),
        "unlisted.zip": hostile.local_entry_unlisted(payload, benign),
        "overlapping.zip": hostile.overlapping_entries(payload, benign),
        "nested-overlapping.zip": hostile.nested(
            hostile.overlapping_entries(payload, benign), "zip"),
        "nested-early-directory.tar.gz": hostile.nested(
            hostile.early_directory_signature(payload, benign), "gz"),
        "descriptor.zip": hostile.data_descriptor(payload, benign),
        "two-members.tar.gz": hostile.concatenated_gzip(payload, benign),
        "long-names.tar": hostile.long_names(payload, benign),
        "sparse.tar": hostile.sparse_member(payload),
        "flood.tar.xz": hostile.header_flood(2, 64),
        "dictionary.tar.xz": hostile.tar_xz_large_dictionary(payload),
    })
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
