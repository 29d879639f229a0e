#!/usr/bin/python3
"""Reads a ZIP archive twice, independently of the code that wrote it, and prints JSON.

1. Python's zipfile: testzip() and the central directory as zipfile understands it.
2. A strict walk over the raw bytes with struct: every local header with its ZIP64 extra
   block, the data, the data descriptor, every central directory header, the ZIP64 end
   record, its locator and the classic end record, in file order, with nothing left over.
   The CRC-32 of each entry's data is recomputed here with zlib.
"""
import json
import struct
import sys
import zipfile
import zlib


class Broken(Exception):
    pass


def walk(data):
    pos = 0
    out = {"locals": [], "central": []}

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        if pos + size > len(data):
            raise Broken("truncated at %d" % pos)
        values = struct.unpack_from(fmt, data, pos)
        pos += size
        return values

    def take_bytes(n):
        nonlocal pos
        if pos + n > len(data):
            raise Broken("truncated bytes at %d" % pos)
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    while data[pos:pos + 4] == b"PK\x03\x04":
        offset = pos
        (sig, version, flags, method, time, date, crc, csize, usize, nlen, xlen) = take("<IHHHHHIIIHH")
        name = take_bytes(nlen)
        extra = take_bytes(xlen)
        if xlen != 20:
            raise Broken("local extra length %d" % xlen)
        (xid, xsize, xusize, xcsize) = struct.unpack("<HHQQ", extra)
        payload = take_bytes(xusize)
        (dsig, dcrc, dcsize, dusize) = take("<IIQQ")
        out["locals"].append({
            "offset": offset, "version": version, "flags": flags, "method": method,
            "time": time, "date": date, "crc": crc, "csize32": csize, "usize32": usize,
            "name": name.decode("utf-8"), "extraId": xid, "extraSize": xsize,
            "usize64": xusize, "csize64": xcsize, "dataCrc": zlib.crc32(payload),
            "descriptorSignature": dsig, "descriptorCrc": dcrc,
            "descriptorCsize": dcsize, "descriptorUsize": dusize,
        })

    cd_start = pos
    while data[pos:pos + 4] == b"PK\x01\x02":
        (sig, made, needed, flags, method, time, date, crc, csize, usize, nlen, xlen, clen,
         disk, iattr, eattr, loff) = take("<IHHHHHHIIIHHHHHII")
        name = take_bytes(nlen)
        extra = take_bytes(xlen)
        take_bytes(clen)
        if xlen != 28:
            raise Broken("central extra length %d" % xlen)
        (xid, xsize, xusize, xcsize, xoff) = struct.unpack("<HHQQQ", extra)
        out["central"].append({
            "madeBy": made, "version": needed, "flags": flags, "method": method,
            "time": time, "date": date, "crc": crc, "csize32": csize, "usize32": usize,
            "name": name.decode("utf-8"), "commentLength": clen, "disk": disk,
            "internalAttributes": iattr, "externalAttributes": eattr, "offset32": loff,
            "extraId": xid, "extraSize": xsize, "usize64": xusize, "csize64": xcsize,
            "offset64": xoff,
        })
    cd_end = pos

    (sig, rest, made, needed, disk, cd_disk, count_disk, count, cd_size, cd_offset) = take("<IQHHIIQQQQ")
    out["zip64End"] = {
        "offset": cd_end, "signature": sig, "rest": rest, "madeBy": made, "version": needed,
        "disk": disk, "cdDisk": cd_disk, "entriesOnDisk": count_disk, "entries": count,
        "cdSize": cd_size, "cdOffset": cd_offset,
        "cdSizeSeen": cd_end - cd_start, "cdOffsetSeen": cd_start,
    }
    (sig, disk, end_offset, disks) = take("<IIQI")
    out["locator"] = {"signature": sig, "disk": disk, "zip64EndOffset": end_offset, "disks": disks}
    (sig, disk, cd_disk, count_disk, count, cd_size, cd_offset, clen) = take("<IHHHHIIH")
    out["end"] = {
        "signature": sig, "disk": disk, "cdDisk": cd_disk, "entriesOnDisk": count_disk,
        "entries": count, "cdSize": cd_size, "cdOffset": cd_offset, "commentLength": clen,
    }
    out["trailingBytes"] = len(data) - pos
    return out


def main():
    path = sys.argv[1]
    result = {}
    with zipfile.ZipFile(path) as archive:
        result["testzip"] = archive.testzip()
        result["infos"] = [{
            "name": info.filename, "size": info.file_size, "compressSize": info.compress_size,
            "crc": info.CRC, "dateTime": list(info.date_time), "externalAttributes": info.external_attr,
            "flags": info.flag_bits, "isDir": info.is_dir(), "headerOffset": info.header_offset,
            "compressType": info.compress_type,
        } for info in archive.infolist()]
    if len(sys.argv) < 3 or sys.argv[2] != "--no-raw":
        with open(path, "rb") as f:
            data = f.read()
        try:
            result["raw"] = walk(data)
        except (Broken, struct.error, UnicodeDecodeError) as e:
            result["rawError"] = str(e)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
