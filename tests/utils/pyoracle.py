"""Independent reference for the value codec tests: CPython's own pickle,
json, repr, numpy, cryptography and lz4 answer the questions the C++ tests
ask. Run by Debian's interpreter (/usr/bin/python3).

Protocol: one request per input line, fields separated by tabs, every field
after the command hex-encoded (UTF-8 for text). One answer line per request:
"ok <hex>" or "err <message>".

Expressions are evaluated with numpy as np, math, and the test classes below
(module tavixtest.kit: enumeration Color, record Point) in scope.
"""
import binascii
import enum
import json
import math
import pickle
import struct
import sys
import types

try:
    import numpy as np
except ImportError:  # the C++ side skips its oracle tests
    np = None

# Classes the C++ tests register in the pickle reader's allowlist.
_pkg = types.ModuleType("tavixtest")
_pkg.__path__ = []
_kit = types.ModuleType("tavixtest.kit")
sys.modules["tavixtest"] = _pkg
sys.modules["tavixtest.kit"] = _kit
_pkg.kit = _kit


class Color(enum.Enum):
    Red = 1
    Blue = 2
    Named = "n"


class Point:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __eq__(self, other):
        return type(other) is Point and self.__dict__ == other.__dict__


for _cls in (Color, Point):
    _cls.__module__ = "tavixtest.kit"
    setattr(_kit, _cls.__name__, _cls)

SCOPE = {"np": np, "math": math, "Color": Color, "Point": Point}


def unhex(field):
    return binascii.unhexlify(field)


def text(field):
    return unhex(field).decode("utf-8", "surrogatepass")


def value(field):
    return eval(text(field), SCOPE)


def strict_equal(a, b):
    """Equality that also tells 1, 1.0 and True apart, list from tuple,
    -0.0 from 0.0, compares NaN equal to itself, and dict order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return (len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
                and all(strict_equal(a[k], b[k]) for k in a))
    if isinstance(a, (set, frozenset)):
        return len(a) == len(b) and all(any(strict_equal(x, y) for y in b) for x in a)
    if np is not None and isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if np is not None and isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, Point):
        return strict_equal(a.__dict__, b.__dict__)
    return a == b


def answer(cmd, args):
    if cmd == "has_numpy":
        return b"1" if np is not None else b"0"
    if cmd == "repr_float":
        return repr(struct.unpack("<d", unhex(args[0]))[0]).encode()
    if cmd == "str_float32":
        return str(np.frombuffer(unhex(args[0]), dtype="<f4")[0]).encode()
    if cmd == "percent":
        return (text(args[0]) % value(args[1])).encode("utf-8", "surrogatepass")
    if cmd == "astype_u8":
        # args: numpy dtype name, raw little-endian elements
        with np.errstate(invalid="ignore", over="ignore"):
            return np.frombuffer(unhex(args[1]), dtype=text(args[0])).astype(np.uint8).tobytes()
    if cmd == "repr":
        return repr(value(args[0])).encode("utf-8", "surrogatepass")
    if cmd == "pickle":
        return pickle.dumps(value(args[0]), protocol=4)
    if cmd == "pickle_proto":
        return pickle.dumps(value(args[1]), protocol=int(text(args[0])))
    if cmd == "unpickle_check":
        got = pickle.loads(unhex(args[1]))
        want = value(args[0])
        if not strict_equal(got, want):
            raise ValueError("loaded %r, expected %r" % (got, want))
        return b""
    if cmd == "json_dumps":
        return json.dumps(value(args[0])).encode("ascii")
    if cmd == "json_dumps_indent":
        return json.dumps(value(args[0]), indent=2, ensure_ascii=False).encode("utf-8")
    if cmd == "json_loads_check":
        got = json.loads(unhex(args[1]).decode("utf-8"))
        want = value(args[0])
        if not strict_equal(got, want):
            raise ValueError("loaded %r, expected %r" % (got, want))
        return b""
    if cmd == "decrypt":
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
        from cryptography.hazmat.primitives import hashes
        password, blob = unhex(args[0]), unhex(args[1])
        salt, nonce, tag, ct = blob[:16], blob[16:28], blob[28:44], blob[44:]
        key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                         iterations=100000).derive(password)
        return AESGCM(key).decrypt(nonce, ct + tag, None)
    if cmd == "encrypt":
        import os
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
        from cryptography.hazmat.primitives import hashes
        password, plain = unhex(args[0]), unhex(args[1])
        salt, nonce = os.urandom(16), os.urandom(12)
        key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                         iterations=100000).derive(password)
        sealed = AESGCM(key).encrypt(nonce, plain, None)
        return salt + nonce + sealed[-16:] + sealed[:-16]
    if cmd == "zlib_compress":
        import zlib
        return zlib.compress(unhex(args[0]))
    if cmd == "zlib_decompress":
        import zlib
        return zlib.decompress(unhex(args[0]))
    if cmd == "lz4_compress":
        import lz4.frame
        return lz4.frame.compress(unhex(args[0]))
    if cmd == "lz4_compress_unsized":
        import lz4.frame
        return lz4.frame.compress(unhex(args[0]), store_size=False)
    if cmd == "lz4_decompress":
        import lz4.frame
        return lz4.frame.decompress(unhex(args[0]))
    if cmd == "np_save":
        # kind: save, savez or savez_compressed; the value is an array, or a
        # dict of arrays for the archives. Returns the file's bytes.
        import io
        kind, v = text(args[0]), value(args[1])
        buf = io.BytesIO()
        if kind == "save":
            np.save(buf, v)
        else:
            getattr(np, kind)(buf, **v)
        return buf.getvalue()
    if cmd == "np_raw":
        # What a reader must produce: "<code> <shape>\n" and then the
        # elements in C order, native byte order.
        a = value(args[0])
        c = np.array(a, dtype=a.dtype.newbyteorder("="), order="C")
        head = "%s%d %s\n" % (c.dtype.kind, c.dtype.itemsize, ",".join(map(str, c.shape)))
        return head.encode() + c.tobytes()
    if cmd == "np_load_check":
        # Loads NPY or NPZ bytes as numpy does without pickle and compares
        # them, element type and shape included, with the expected value.
        import io
        got = np.load(io.BytesIO(unhex(args[0])), allow_pickle=False)
        want = value(args[1])
        if isinstance(want, dict):
            if sorted(got.files) != sorted(want):
                raise ValueError("keys %r, expected %r" % (got.files, sorted(want)))
            pairs = [(got[k], want[k]) for k in want]
        else:
            pairs = [(got, want)]
        for g, w in pairs:
            if g.dtype != w.dtype or g.shape != w.shape or not np.array_equal(g, w, equal_nan=True):
                raise ValueError("loaded %r %r, expected %r %r" % (g.dtype, g.shape, w.dtype, w.shape))
        return b""
    if cmd == "yaml_check":
        # The kit's reading of a YAML text (as a pickle) against the safe loader's.
        import yaml
        want = yaml.safe_load(unhex(args[0]).decode("utf-8"))
        got = pickle.loads(unhex(args[1]))
        if not strict_equal(got, want):
            raise ValueError("read %r, the safe loader gives %r" % (got, want))
        return b""
    if cmd == "yaml_canonical":
        import yaml
        return yaml.safe_dump(value(args[0]), canonical=True, allow_unicode=True).encode("utf-8")
    raise ValueError("unknown command " + cmd)


def main():
    for line in sys.stdin:
        fields = line.rstrip("\n").split("\t")
        try:
            out = "ok " + binascii.hexlify(answer(fields[0], fields[1:])).decode()
        except Exception as e:  # reported to the test, which decides
            out = "err " + ("%s: %s" % (type(e).__name__, e)).replace("\n", " ")
        sys.stdout.write(out + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
