#!/usr/bin/python3
"""check_unwind_tables.py <file or directory>...

Every function with unwind information in a program or library the build
made can be unwound through: the unwinder (libgcc's _Unwind_Find_FDE) looks
a return address up in the binary search table of .eh_frame_hdr alone, takes
the last entry that starts at or below the address and gives up when that
entry's range ends before it. A linker that keeps an entry of length zero in
that table (GCC writes one for a function whose cold part is empty, at the
address where the next function's cold part starts) hides the real entry of
the function behind it, and an exception thrown there terminates the program
whatever its callers catch.

For each ELF file (directories are walked) every FDE of .eh_frame whose range
is not empty must be the table's entry for its start address, and the table
must be sorted. Prints each function that cannot be unwound, with its file,
and exits 1 when there is one; 0 otherwise.
"""

import mmap
import os
import shutil
import struct
import subprocess
import sys

DW_EH_PE_omit = 0xFF
DW_EH_PE_pcrel = 0x10
DW_EH_PE_datarel = 0x30


class Unsupported(Exception):
    pass


def uleb(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def skip_leb(data, pos):
    while data[pos] & 0x80:
        pos += 1
    return pos + 1


def encoded(data, pos, encoding, address):
    """Reads a pointer of the given DW_EH_PE encoding at file offset pos,
    whose run-time address is address; returns (value, next pos)."""
    form = encoding & 0x0F
    forms = {0x00: "<Q", 0x02: "<H", 0x03: "<I", 0x04: "<Q", 0x0A: "<h", 0x0B: "<i", 0x0C: "<q"}
    if form not in forms:
        raise Unsupported(f"pointer encoding {encoding:#x}")
    fmt = forms[form]
    value = struct.unpack_from(fmt, data, pos)[0]
    application = encoding & 0x70
    if application == DW_EH_PE_pcrel:
        value += address
    elif application not in (0, DW_EH_PE_datarel):
        raise Unsupported(f"pointer encoding {encoding:#x}")
    return value, pos + struct.calcsize(fmt)


def sections(data):
    if data[4] != 2 or data[5] != 1:
        raise Unsupported("not a 64-bit little-endian ELF file")
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = []
    for i in range(shnum):
        name, kind, _flags, addr, offset, size, link = struct.unpack_from("<IIQQQQI", data, shoff + i * shentsize)
        headers.append((name, kind, addr, offset, size, link))
    names_at = headers[shstrndx][3]
    out = {}
    for index, (name, kind, addr, offset, size, link) in enumerate(headers):
        end = data.find(b"\0", names_at + name)
        out[data[names_at + name:end].decode()] = (addr, offset, size, kind, link, index)
    return out, headers


def fdes(data, eh_frame):
    """Yields (start, length, run-time address of the FDE) for every FDE."""
    addr, offset, size = eh_frame[:3]
    cies = {}
    pos = offset
    while pos + 4 <= offset + size:
        length = struct.unpack_from("<I", data, pos)[0]
        if length == 0:
            break
        if length == 0xFFFFFFFF:
            raise Unsupported("64-bit DWARF unwind records")
        record = pos
        id_at = pos + 4
        cie_id = struct.unpack_from("<I", data, id_at)[0]
        end = id_at + length
        if cie_id == 0:
            p = id_at + 4
            version = data[p]
            p += 1
            nul = data.find(b"\0", p)
            augmentation = data[p:nul].decode()
            p = nul + 1
            p = skip_leb(data, p)  # code alignment
            p = skip_leb(data, p)  # data alignment
            p = p + 1 if version == 1 else skip_leb(data, p)  # return address register
            fde_encoding = 0  # absolute, 8 bytes
            if augmentation.startswith("z"):
                _, p = uleb(data, p)
                for letter in augmentation[1:]:
                    if letter == "R":
                        fde_encoding = data[p]
                        p += 1
                    elif letter == "P":
                        personality = data[p]
                        p += 1
                        _, p = encoded(data, p, personality & 0x7F, addr + (p - offset))
                    elif letter == "L":
                        p += 1
                    elif letter in "SB":
                        pass
                    else:
                        raise Unsupported(f"CIE augmentation {augmentation!r}")
            cies[record] = fde_encoding
        else:
            cie = id_at - cie_id
            if cie not in cies:
                raise Unsupported(f"FDE at {addr + record - offset:#x} names no CIE before it")
            encoding = cies[cie]
            p = id_at + 4
            start, p = encoded(data, p, encoding, addr + (p - offset))
            span, p = encoded(data, p, encoding & 0x0F, 0)
            yield start, span, addr + (record - offset)
        pos = end


def search_table(data, hdr):
    addr, offset = hdr[:2]
    version, _frame_encoding, count_encoding, table_encoding = data[offset:offset + 4]
    if version != 1:
        raise Unsupported(f".eh_frame_hdr version {version}")
    if count_encoding == DW_EH_PE_omit or table_encoding != (DW_EH_PE_datarel | 0x0B):
        # libgcc then searches .eh_frame linearly: nothing to hide.
        return None
    pos = offset + 8
    count, pos = encoded(data, pos, count_encoding, addr + (pos - offset))
    table = []
    for _ in range(count):
        start, fde = struct.unpack_from("<ii", data, pos)
        table.append((addr + start, addr + fde))
        pos += 8
    return table


def symbol_names(data, secs, headers):
    """Start address -> names of the function symbols that start there."""
    if ".symtab" not in secs:
        return {}
    _addr, offset, size, _kind, link, _ = secs[".symtab"]
    strings = headers[link][3]
    names = {}
    for pos in range(offset, offset + size, 24):
        name, info, _other, _shndx, value, length = struct.unpack_from("<IBBHQQ", data, pos)
        if info & 0xF == 2 and length > 0:  # STT_FUNC
            end = data.find(b"\0", strings + name)
            names.setdefault(value, []).append(data[strings + name:end].decode(errors="replace"))
    return names


def check(path):
    """Returns (FDEs checked, [(start, reason)], names) for an ELF file,
    None for another file or one without a search table."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
        f.seek(0)
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    try:
        secs, headers = sections(data)
        if ".eh_frame" not in secs or ".eh_frame_hdr" not in secs:
            return None
        table = search_table(data, secs[".eh_frame_hdr"])
        if table is None:
            return None
        problems = []
        if any(table[i][0] > table[i + 1][0] for i in range(len(table) - 1)):
            problems.append((None, "the search table of .eh_frame_hdr is not sorted"))
        entry_of = dict(table)
        checked = 0
        for start, span, record in fdes(data, secs[".eh_frame"]):
            if span == 0:
                continue
            checked += 1
            listed = entry_of.get(start)
            if listed is None:
                problems.append((start, "has no entry in the search table of .eh_frame_hdr"))
            elif listed != record:
                problems.append((start, "is hidden in the search table of .eh_frame_hdr by another entry "
                                        "at its address (one of length zero)"))
        names = symbol_names(data, secs, headers) if problems else {}
        return checked, problems, names
    finally:
        data.close()


def demangle(names):
    if not names or shutil.which("c++filt") is None:
        return names
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=False)
    lines = out.stdout.splitlines()
    return lines if len(lines) == len(names) else names


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    files = []
    for arg in argv[1:]:
        if os.path.isdir(arg):
            for folder, _dirs, names in os.walk(arg):
                files += [os.path.join(folder, n) for n in sorted(names)]
        elif os.path.exists(arg):
            files.append(arg)
        else:
            print(f"check_unwind_tables: no such file or directory: {arg}", file=sys.stderr)
            return 2
    seen = set()
    n_files = n_fdes = n_bad = 0
    for path in files:
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        key = os.stat(path).st_ino
        if key in seen:
            continue
        seen.add(key)
        try:
            result = check(path)
        except (Unsupported, struct.error, IndexError, ValueError) as e:
            print(f"{path}: cannot read its unwind tables: {e}")
            n_bad += 1
            continue
        if result is None:
            continue
        checked, problems, names = result
        n_files += 1
        n_fdes += checked
        for start, reason in problems:
            n_bad += 1
            if start is None:
                print(f"{path}: {reason}")
                continue
            who = " or ".join(demangle(names.get(start, []))) or "a function without a symbol"
            print(f"{path}: the unwind entry of {who} at {start:#x} {reason}: "
                  f"an exception thrown there terminates the program")
    print(f"check_unwind_tables: {n_files} files, {n_fdes} unwind entries, {n_bad} that cannot be used")
    return 1 if n_bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
