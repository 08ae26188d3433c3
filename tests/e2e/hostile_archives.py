"""Archives that lie about themselves, made in memory: each holds the given payload where some
extractor writes it, and tells something else in its headers. For the archive tests, the
differential test against the extractors, and the archive fuzzer's seeds."""

import bz2
import io
import lzma
import struct
import tarfile
import zipfile
import zlib

TAR_BLOCK = 512


def _zip_stating(name, payload, stated, local_at, central_at):
    """A deflated member whose local and central headers hold stated in the 4-byte field at
    local_at and central_at."""
    data = bytearray(_zip({name: payload}))
    for signature, at in ((b"PK\x03\x04", local_at), (b"PK\x01\x02", central_at)):
        offset = data.find(signature)
        data[offset + at:offset + at + 4] = struct.pack("<I", stated)
    return bytes(data)


def zip_with_sizes(name, payload, stated):
    """A deflated member whose local and central headers state another uncompressed size."""
    return _zip_stating(name, payload, stated, 22, 24)


def zip_with_compressed_size(name, payload, stated):
    """A deflated member whose local and central headers state another compressed size."""
    return _zip_stating(name, payload, stated, 18, 20)


def _zip(members, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return out.getvalue()


def _header(name, size, kind=tarfile.REGTYPE, linkname="", pax=None):
    info = tarfile.TarInfo(name)
    info.size = size
    info.type = kind
    info.linkname = linkname
    info.mtime = 1700000000
    if pax:
        info.pax_headers = pax
    return info.tobuf(tarfile.PAX_FORMAT if pax else tarfile.USTAR_FORMAT)


def _padded(data):
    return data + bytes(-len(data) % TAR_BLOCK)


def tar_member(name, data):
    return _header(name, len(data)) + _padded(data)


def tar_end():
    return bytes(2 * TAR_BLOCK)


def hardlink_with_data(payload, benign):
    """A pax tar: a.txt, then b.com, a hard link to it that carries payload as its body."""
    return (tar_member("a.txt", benign) +
            _header("b.com", len(payload), tarfile.LNKTYPE, "a.txt", {"comment": "link"}) +
            _padded(payload) + tar_end())


def damaged(header):
    """A tar header whose checksum no longer holds."""
    block = bytearray(header)
    block[148:156] = b"0000000\x00"
    return bytes(block) + header[TAR_BLOCK:]


def damaged_first_header(payload, benign):
    """A tar whose first header is damaged, then the payload's member."""
    return damaged(tar_member("first.txt", benign)) + tar_member("e.com", payload) + tar_end()


def damaged_middle_header(payload, benign):
    """A good member, a damaged header, then the payload's member."""
    return (tar_member("good.txt", benign) + damaged(tar_member("bad.txt", benign)) +
            tar_member("e.com", payload) + tar_end())


def local_entry_unlisted(payload, benign):
    """A zip whose central directory lists only the first of its two local entries."""
    data = _zip({"clean.bin": benign, "e.com": payload})
    central = data.find(b"PK\x01\x02")
    second = data.find(b"PK\x01\x02", central + 4)
    end = data.find(b"PK\x05\x06")
    kept = data[central:second]
    record = bytearray(data[end:])
    record[8:12] = struct.pack("<HH", 1, 1)
    record[12:16] = struct.pack("<I", len(kept))
    return data[:central] + kept + bytes(record)


def header_flood(streams, headers_per_stream):
    """Concatenated xz streams, each of many headers of empty members and no end."""
    one = lzma.compress(_header("e", 0) * headers_per_stream, preset=0)
    return one * streams


def xz_with_dictionary(data, dictionary_code):
    """An xz stream of data whose LZMA2 dictionary size byte is replaced (40 is 4 GiB)."""
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_XZ,
                                     filters=[{"id": lzma.FILTER_LZMA2, "preset": 0}]))
    header_size = (stream[12] + 1) * 4
    header = stream[12:12 + header_size]
    # One filter, no optional sizes here: flags, the filter ID 0x21, 1 byte of properties.
    assert header[1] == 0 and header[2] == 0x21 and header[3] == 1
    header[4] = dictionary_code
    header[-4:] = struct.pack("<I", zlib.crc32(bytes(header[:-4])))
    stream[12:12 + header_size] = header
    return bytes(stream)


def tar_xz_large_dictionary(payload):
    """A tar.xz of the payload whose stream asks for a 768 MiB dictionary."""
    return xz_with_dictionary(tar_member("e.com", payload) + tar_end(), 35)


def compressed(data, kind):
    return {"bz2": bz2.compress, "xz": lzma.compress, "gz": lambda d: zlib.compress(d, wbits=31),
            "": lambda d: d}[kind](data)


def overlapping_entries(payload, benign):
    """Two central records: a benign member, and one whose local header lies inside the
    benign member's stored data, holding the payload."""
    inner = _zip({"e.com": payload}, zipfile.ZIP_STORED)
    inner_local = inner[:inner.find(b"PK\x01\x02")]
    outer = bytearray(_zip({"cover.bin": benign + inner_local}, zipfile.ZIP_STORED))
    start = outer.find(inner_local)
    central_at = outer.find(b"PK\x01\x02")
    inner_central = bytearray(inner[inner.find(b"PK\x01\x02"):inner.find(b"PK\x05\x06")])
    inner_central[42:46] = struct.pack("<I", start)
    cover_central = outer[central_at:outer.find(b"PK\x05\x06")]
    directory = bytes(cover_central) + bytes(inner_central)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(directory), central_at, 0)
    return bytes(outer[:central_at]) + directory + end


def duplicate_names(payload, benign):
    """Two members of the same name: the later one is what an extractor leaves on disk."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("e.com", benign)
        archive.writestr("e.com", payload)
    return out.getvalue()


def split_marker(payload, benign):
    """A zip that starts with the marker of a split archive's first volume."""
    return b"PK\x07\x08" + _zip({"e.com": payload, "b.txt": benign})


def data_descriptor(payload, benign):
    """A zip written to a stream: sizes only in the data descriptors after the data."""
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, chunk):
            self.data += chunk
            return len(chunk)

    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("b.txt", benign)
        with archive.open("e.com", "w") as member:
            member.write(payload)
    return bytes(out.data)


def stored_with_sizes(payload, stated):
    """A stored member whose headers state another uncompressed size than its 68 stored
    bytes."""
    data = bytearray(_zip({"e.com": payload}, zipfile.ZIP_STORED))
    for signature, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        offset = data.find(signature)
        data[offset + at:offset + at + 4] = struct.pack("<I", stated)
    return bytes(data)


def concatenated_gzip(payload, benign):
    """A tar split over two gzip members, the payload's member in the second."""
    first = tar_member("a.txt", benign)
    second = tar_member("e.com", payload) + tar_end()
    return zlib.compress(first, wbits=31) + zlib.compress(second, wbits=31)


def long_names(payload, benign):
    """A GNU tar and a pax tar member with names longer than the ustar header holds."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, data in (("d/" + "n" * 150 + ".txt", benign), ("d/" + "l" * 200 + ".com", payload)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def sparse_member(payload):
    """A GNU sparse member (old format): a hole of 4096 bytes, then the payload's bytes at the
    end of a 4096 + 68 byte file; only the payload is stored."""
    header = bytearray(_header("s.com", len(payload)))
    real = 4096 + len(payload)
    header[156] = ord("S")
    header[257:265] = b"ustar  \x00"
    # The first sparse entry (offset, numbytes) at 386, isextended at 482, realsize at 483.
    header[386:398] = b"%011o\x00" % 4096
    header[398:410] = b"%011o\x00" % len(payload)
    header[482] = 0
    header[483:495] = b"%011o\x00" % real
    header[148:156] = b"        "
    header[148:156] = b"%06o\x00 " % sum(header[:TAR_BLOCK])
    return bytes(header) + _padded(payload) + tar_end()




def early_directory_signature(payload, benign):
    """A zip whose second listed member comes after the signature of a central record, where a
    reader of local headers ends (unzip, which reads the directory, writes the member)."""
    data = bytearray(_zip({"b.txt": benign, "e.com": payload}, zipfile.ZIP_STORED))
    second = data.find(b"PK\x03\x04", 4)
    central = data.find(b"PK\x01\x02")
    record = data.find(b"PK\x01\x02", central + 4)
    data[record + 42:record + 46] = struct.pack("<I", second + 4)
    end = data.find(b"PK\x05\x06")
    data[end + 16:end + 20] = struct.pack("<I", central + 4)
    return bytes(data[:second]) + b"PK\x01\x02" + bytes(data[second:])


def nested(inner, outer):
    """inner as the member inner.zip of a zip (outer "zip") or of a tar compressed as outer
    ("gz", "bz2", "xz" or "")."""
    if outer == "zip":
        return _zip({"inner.zip": inner})
    return compressed(tar_member("inner.zip", inner) + tar_end(), outer)
