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


# ---- weights files (Debian's python3-torch): helpers for "torch_bytes"

def _torch_scope():
    import collections
    import io
    import os
    import zipfile
    import torch

    def save(obj, legacy=False, path=None):
        """torch.save(obj) as bytes (or into `path`, returning b'')."""
        if path is not None:
            torch.save(obj, path)
            return b""
        buf = io.BytesIO()
        torch.save(obj, buf, _use_new_zipfile_serialization=not legacy)
        return buf.getvalue()

    def load(data):
        return torch.load(io.BytesIO(data), weights_only=True)

    def describe(data):
        """What torch.load(weights_only=True) reads, as plain data."""
        sd = load(data)
        storages = []
        entries = []
        for k, v in sd.items():
            ptr = v.storage().data_ptr()
            if ptr not in storages:
                storages.append(ptr)
            flat = v.detach().contiguous().reshape(-1)
            entries.append((k, str(v.dtype), tuple(v.shape), tuple(v.stride()),
                            v.storage_offset(), flat.numpy().tobytes(), v.requires_grad,
                            isinstance(v, torch.nn.Parameter), storages.index(ptr)))
        meta = getattr(sd, "_metadata", None)
        return pickle.dumps({"entries": entries,
                             "metadata": None if meta is None else dict(meta)}, protocol=4)

    def members(data):
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return {i.filename: z.read(i.filename) for i in z.infolist()}

    def data_pkl(data):
        return [v for k, v in members(data).items() if k.endswith("/data.pkl")][0]

    class _Storage:
        def __init__(self, key, typ, numel):
            self.key, self.typ, self.numel = key, typ, numel

    class _Tensor:
        def __init__(self, st, offset, size, stride, grad=False):
            self.args = (st, offset, tuple(size), tuple(stride), grad, collections.OrderedDict())

        def __reduce__(self):
            return (torch._utils._rebuild_tensor_v2, self.args)

    class _Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            if isinstance(obj, _Storage):
                return ("storage", getattr(torch, obj.typ), obj.key, "cpu", obj.numel)
            return None

    def craft(entries, storages, top="archive", pkl=None, extra=None, omit=(),
              compress=zipfile.ZIP_STORED):
        """A weights file made by hand: entries (name, key, storage type, numel,
        offset, size, stride) over storages {key: bytes}; `pkl` replaces
        data.pkl, `extra` adds records, `omit` drops some."""
        if pkl is None:
            sd = collections.OrderedDict()
            made = {}
            for name, key, typ, numel, offset, size, stride in entries:
                st = made.setdefault((key, typ, numel), _Storage(key, typ, numel))
                sd[name] = _Tensor(st, offset, size, stride)
            buf = io.BytesIO()
            _Pickler(buf, protocol=2).dump(sd)
            pkl = buf.getvalue()
        records = {"data.pkl": pkl}
        for key, raw in storages.items():
            records["data/" + key] = raw
        records["version"] = b"3\n"
        records.update(extra or {})
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", compression=compress) as z:
            for name, raw in records.items():
                if name not in omit:
                    z.writestr(top + "/" + name, raw)
        return out.getvalue()

    def evil(callable_, args):
        class Evil:
            def __reduce__(self):
                return (callable_, args)
        return pickle.dumps(collections.OrderedDict([("w", Evil())]), protocol=2)

    def set_size(data, name, size):
        """Rewrites the uncompressed size an entry claims, in its local and
        central headers."""
        b = bytearray(data)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            info = z.getinfo(name)
            central = z.start_dir
        struct.pack_into("<I", b, info.header_offset + 22, size)
        pos = central
        while b[pos:pos + 4] == b"PK\x01\x02":
            n, m, k = struct.unpack_from("<HHH", b, pos + 28)
            if bytes(b[pos + 46:pos + 46 + n]).decode() == name:
                struct.pack_into("<I", b, pos + 24, size)
            pos += 46 + n + m + k
        return bytes(b)

    def flip(data, name, offset=0):
        """Changes one byte of an entry's stored data."""
        b = bytearray(data)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            info = z.getinfo(name)
        n, m = struct.unpack_from("<HH", b, info.header_offset + 26)
        b[info.header_offset + 30 + n + m + offset] ^= 0xFF
        return bytes(b)

    def jit_bytes():
        buf = io.BytesIO()
        torch.jit.save(torch.jit.script(torch.nn.Linear(2, 2)), buf)
        return buf.getvalue()

    return dict(torch=torch, collections=collections, io=io, os=os, zipfile=zipfile,
                struct=struct, pickle=pickle, save=save, load=load, describe=describe,
                members=members, data_pkl=data_pkl, craft=craft, evil=evil,
                set_size=set_size, flip=flip, jit_bytes=jit_bytes,
                OrderedDict=collections.OrderedDict)


_TORCH = None


def torch_eval(source, data=None):
    """Runs `source` (statements; the result in `out`) with the helpers
    above and the request's bytes as `data`."""
    global _TORCH
    if _TORCH is None:
        _TORCH = _torch_scope()
    scope = dict(_TORCH, data=data)
    exec(source, scope)
    return scope["out"]


def random_value(seed):
    """A value of the kinds the kit reads and writes back, drawn with its own
    seed: text shared the ways CPython shares it (one object used again,
    equal text made anew, literals, '' and single characters), next to the
    texts numpy's reductions are made of ('i2', '<', 'numpy', 'dtype'),
    numpy scalars and arrays, records, sets and nested containers."""
    import random
    rng = random.Random(seed)
    words = ["i2", "f8", "u1", "b1", "<", "|", "numpy", "dtype", "scalar", "ndarray",
             "_reconstruct", "", "\u00e9", "\u00ff\u0100", "ab", "x y", "\u4e2d\u6587", "x"]
    kept = {}
    def text():
        w = rng.choice(words)
        r = rng.random()
        if r < 0.4:
            return kept.setdefault(w, "".join(list(w)))  # one object, used again
        if r < 0.8:
            return "".join(list(w))  # equal text, another object
        return w  # the literal
    dtypes = ["i2", "f8", "u1", "?", "i1", "u2", "i4", "u4", "i8", "u8", "f2", "f4"]
    def leaf():
        k = rng.randrange(10)
        if k == 0:
            return None
        if k == 1:
            return rng.random() < 0.5
        if k == 2:
            return rng.choice([0, 1, 255, 256, -1, 2**31, 2**70, -2**65])
        if k == 3:
            return rng.choice([0.0, -0.0, 1.5, 1e300])
        if k in (4, 5):
            return text()
        if k == 6:
            return rng.choice([b"", b"a", b"ab", b"\x00" * 3])
        if k == 7:
            return np.dtype(rng.choice(dtypes)).type(rng.randrange(0, 100))
        if k == 8:
            return np.arange(rng.randrange(0, 7)).astype(rng.choice(dtypes))
        return np.arange(6).astype(rng.choice(dtypes)).reshape(2, 3)
    def key():
        k = rng.randrange(4)
        if k == 0:
            return rng.randrange(-3, 300)
        if k == 1:
            return (text(), rng.randrange(3))
        return text()
    def build(depth):
        if depth > 3 or rng.random() < 0.35:
            return leaf()
        n = rng.randrange(0, 6)
        k = rng.randrange(6)
        if k == 0:
            return [build(depth + 1) for _ in range(n)]
        if k == 1:
            return tuple(build(depth + 1) for _ in range(n))
        if k == 2:
            return {key(): build(depth + 1) for _ in range(n)}
        if k == 3:
            # Attribute names Python has interned long before.
            return Point(**{rng.choice(["x", "y", "name", "value"]): build(depth + 1) for _ in range(n)})
        # Small ints only: where text or tuples are elements, the order a set
        # read back is written in depends on the process's string hashes.
        if k == 4:
            return set(rng.randrange(8) for _ in range(n))
        return frozenset(rng.randrange(8) for _ in range(n))
    return build(0)


def with_redump(v):
    """The value's pickle, then CPython's pickle of what it reads back."""
    data = pickle.dumps(v, protocol=4)
    return struct.pack("<I", len(data)) + data + pickle.dumps(pickle.loads(data), protocol=4)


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
    if cmd == "redump":
        return with_redump(value(args[0]))
    if cmd == "redump_random":
        return with_redump(random_value(int(text(args[0]))))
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
        # An optional third argument: the salt (envelopes sharing one).
        salt = unhex(args[2]) if len(args) > 2 else os.urandom(16)
        nonce = os.urandom(12)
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
    if cmd == "has_torch":
        try:
            import torch  # noqa: F401
            return b"1"
        except ImportError:
            return b"0"
    if cmd == "torch_bytes":
        return torch_eval(text(args[0]), unhex(args[1]) if len(args) > 1 else None)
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
    if cmd == "zip_members":
        # An archive written by Python's zipfile: method "stored" or
        # "deflated<level>", then name and content pairs.
        import io
        import zipfile
        how = text(args[0])
        method = zipfile.ZIP_STORED if how == "stored" else zipfile.ZIP_DEFLATED
        level = None if how == "stored" else int(how[len("deflated"):])
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=method, compresslevel=level) as z:
            for name, content in zip(args[1::2], args[2::2]):
                z.writestr(text(name), unhex(content))
        return buf.getvalue()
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
    # The requests: the file named first, else standard input.
    requests = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
    for line in requests:
        fields = line.rstrip("\n").split("\t")
        try:
            out = "ok " + binascii.hexlify(answer(fields[0], fields[1:])).decode()
        except Exception as e:  # reported to the test, which decides
            out = "err " + ("%s: %s" % (type(e).__name__, e)).replace("\n", " ")
        sys.stdout.write(out + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
