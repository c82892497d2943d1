/*
 * Writes values as pickle streams and reads them back without calling anything a stream names:
 * globals are matched against fixed tables and a registry of record and enum classes. dumps runs
 * Writer, which produces framed protocol 4. loads lets PlainReader build plain data in place and,
 * when that gives up, starts Reader from the first byte. Reader turns opcodes into a graph of Obj
 * nodes, then converts the graph under depth and item limits. Weights files use WeightsWriter and
 * a separate Reader profile. Classes must be registered before a load, because a data Reader works
 * on a snapshot of the registry.
 */
#include "tavixsdk/utils/pickle.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tavixsdk/utils/detail/array_layout.h"
#include "tavixsdk/utils/detail/bigint.h"
#include "tavixsdk/utils/detail/utf8.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils::pickle {

// Array elements are copied to and from the stream as raw memory, so the machine's order has to be
// the order the dtype state declares.
static_assert(std::endian::native == std::endian::little,
              "arrays are written and kept in little-endian order");

namespace {

// Opcodes (pickletools' names).
enum : unsigned char {
  // Emitted by WeightsWriter alone, to name a storage kept outside the pickle. The reader's step
  // handles the same byte as 'Q'.
  BINPERSID = 'Q',
  MARK = '(',
  STOP = '.',
  POP = '0',
  POP_MARK = '1',
  DUP = '2',
  BININT = 'J',
  BININT1 = 'K',
  BININT2 = 'M',
  NONE = 'N',
  REDUCE = 'R',
  BINSTRING = 'T',
  SHORT_BINSTRING = 'U',
  BINUNICODE = 'X',
  APPEND = 'a',
  BUILD = 'b',
  GLOBAL = 'c',
  DICT = 'd',
  EMPTY_DICT = '}',
  APPENDS = 'e',
  BINGET = 'h',
  LONG_BINGET = 'j',
  LIST = 'l',
  EMPTY_LIST = ']',
  BINPUT = 'q',
  LONG_BINPUT = 'r',
  SETITEM = 's',
  TUPLE = 't',
  EMPTY_TUPLE = ')',
  SETITEMS = 'u',
  BINFLOAT = 'G',
  BINBYTES = 'B',
  SHORT_BINBYTES = 'C',
  PROTO = 0x80,
  NEWOBJ = 0x81,
  EXT1 = 0x82,
  EXT2 = 0x83,
  EXT4 = 0x84,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  LONG1 = 0x8a,
  LONG4 = 0x8b,
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE8 = 0x8d,
  BINBYTES8 = 0x8e,
  EMPTY_SET = 0x8f,
  ADDITEMS = 0x90,
  FROZENSET = 0x91,
  NEWOBJ_EX = 0x92,
  STACK_GLOBAL = 0x93,
  MEMOIZE = 0x94,
  FRAME = 0x95,
  // Read like BINBYTES8: a bytearray arrives as an ordinary byte string value.
  BYTEARRAY8 = 0x96,
  NEXT_BUFFER = 0x97,
  READONLY_BUFFER = 0x98,
};

constexpr std::size_t kFrameTarget = 64 * 1024;  // CPython's _FRAME_SIZE_TARGET
// The FRAME opcode and its eight-byte length. commitFrame fills in these bytes, or removes them.
constexpr std::size_t kFrameHeader = 9;
constexpr std::size_t kFrameMin = 4;  // shorter frames are written bare
constexpr std::size_t kBatch = 1000;  // CPython's BATCHSIZE
// The limit for numpy array shapes in shapeOf. Tensor sizes and strides have their own bound in
// dimsOf.
constexpr int kMaxDims = 32;

// ------------------------------------------------------------------ allowlist

struct ClassInfo {
  // Record classes are registered without members. For an Enum, `members` pairs each name with its
  // value, and both directions are searched: getattr looks by name, a call of the class by value.
  enum class Kind { Record, Enum } kind;
  ClassName cls;
  std::vector<std::pair<std::string, Value>> members;
};

using Registry = std::map<std::pair<std::string, std::string>, std::shared_ptr<const ClassInfo>>;

// A published map is not changed again: a registration copies it, edits the copy and swaps the
// pointer. A reader with a snapshot therefore sees one fixed table and needs no lock while it
// runs.
struct RegistryHolder {
  std::mutex mutex;
  std::shared_ptr<const Registry> current = std::make_shared<Registry>();  // guarded by mutex
};

RegistryHolder& registryHolder() {
  // Created on first use, so a class can be registered from another file's static initialiser
  // before this file's own statics have been set up.
  static RegistryHolder holder;
  return holder;
}

std::shared_ptr<const Registry> registrySnapshot() {
  auto& h = registryHolder();
  std::scoped_lock lock(h.mutex);
  return h.current;
}

void registerClass(ClassInfo info) {
  auto& h = registryHolder();
  std::scoped_lock lock(h.mutex);
  auto next = std::make_shared<Registry>(*h.current);
  // Copied out first, because `info` is moved from when it is stored under this key.
  auto key = std::make_pair(info.cls.module, info.cls.name);
  (*next)[key] = std::make_shared<const ClassInfo>(std::move(info));
  h.current = std::move(next);
}

// The first member whose value equals `value`, or null. The pointer leads into `info`, so the
// caller must hold on to the registry entry while using it.
const std::pair<std::string, Value>* findMember(const ClassInfo& info, const Value& value) {
  for (const auto& m : info.members) {
    if (m.second == value) return &m;
  }
  return nullptr;
}

// =================================================================== writer

std::string lengthHeader(unsigned char op, std::uint64_t len, int width) {
  std::string h(1, static_cast<char>(op));
  // The number goes out with its lowest byte first: lengthHeader(BINUNICODE, 300, 4) gives 'X'
  // followed by 2c 01 00 00.
  for (int i = 0; i < width; ++i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  return h;
}

// A memo opcode: the one-byte index form below 256 (BINGET, BINPUT), the
// four-byte form above (LONG_BINGET, LONG_BINPUT).
std::string memoOp(unsigned char short_op, unsigned char long_op, std::uint32_t index) {
  if (index < 256) return {static_cast<char>(short_op), static_cast<char>(index)};
  return lengthHeader(long_op, index, 4);
}

// An int as CPython's save_long writes it from protocol 2 on: BININT1,
// BININT2 or BININT where it fits, else LONG1/LONG4 with its minimal two's
// complement bytes.
std::string intOp(const Value& v) {
  if (!v.isBigInt()) {
    // The shortest form wins: 255 becomes BININT1 ff, 256 becomes BININT2 00 01, 65536 becomes
    // BININT 00 00 01 00, and -1, which the unsigned forms cannot hold, becomes BININT ff ff ff
    // ff.
    const std::int64_t i = v.asInt();
    if (i >= 0 && i <= 0xff) return lengthHeader(BININT1, static_cast<std::uint64_t>(i), 1);
    if (i >= 0 && i <= 0xffff) return lengthHeader(BININT2, static_cast<std::uint64_t>(i), 2);
    if (i >= INT32_MIN && i <= INT32_MAX) return lengthHeader(BININT, static_cast<std::uint32_t>(i), 4);
  }
  // 2147483648 is the first positive value to arrive here. Its two's complement needs a fifth byte
  // to stay positive, so it is written as LONG1, the count 5 and 00 00 00 80 00.
  const std::string bytes = v.intBytes();
  return (bytes.size() < 256 ? lengthHeader(LONG1, bytes.size(), 1) : lengthHeader(LONG4, bytes.size(), 4)) +
         bytes;
}

// A float as BINFLOAT: the IEEE double, big-endian.
std::string floatOp(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  std::string s(1, static_cast<char>(BINFLOAT));
  for (int i = 0; i < 8; ++i) s += static_cast<char>(bits >> (56 - 8 * i));
  return s;
}

// One Writer makes one pickle: begin, save of the root value, end, then `out` is taken. The memo
// tables share a single counter, and MEMOIZE carries no index, so the counter must advance exactly
// once for each MEMOIZE written; otherwise every later GET would name the wrong object.
class Writer {
 public:
  std::string out;

  void begin(std::size_t expected) {
    out.reserve(expected + 64);
    // Pushed directly instead of through write, so the protocol header stays in front of the first
    // frame.
    out.push_back(static_cast<char>(PROTO));
    out.push_back(4);
  }

  void end() {
    // STOP belongs to a frame like any other opcode, so it is written before the last frame is
    // closed.
    write(STOP);
    commitFrame();
  }

  void save(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::None:
        write(NONE);
        break;
      case K::Bool:
        write(v.asBool() ? NEWTRUE : NEWFALSE);
        break;
      case K::Int:
        saveInt(v);
        break;
      case K::Float: {
        // BINFLOAT and the IEEE double, big-endian, without a temporary.
        const auto bits = std::bit_cast<std::uint64_t>(v.asFloat());
        // Writing the nine bytes in one call keeps the opcode and its operand in the same frame.
        char op[9] = {static_cast<char>(BINFLOAT)};
        for (int i = 0; i < 8; ++i) op[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
        write(std::string_view(op, sizeof op));
        break;
      }
      case K::Str:
        saveStr(v);
        break;
      case K::Bytes:
        saveBytes(v);
        break;
      case K::List:
        saveList(v.items());
        break;
      case K::Tuple:
        saveTuple(v.items());
        break;
      case K::Dict:
        saveDict(v.asDict());
        break;
      case K::Set:
        saveSet(v.asSet());
        break;
      case K::FrozenSet:
        saveFrozenSet(v.asSet());
        break;
      case K::Array:
        if (v.asArray().isScalar()) {
          saveScalar(v.asArray());
        } else {
          saveArray(v.asArray());
        }
        break;
      case K::Enum:
        saveEnum(v.asEnum());
        break;
      case K::Record:
        saveRecord(v.asRecord());
        break;
    }
    // Frames are closed here, after a value is complete, rather than before one starts, so a frame
    // may run past the target by the last piece written. Nested values come through here too,
    // which is how a long list is split over several frames.
    boundary();
  }

 private:
  // --- framing, exactly as CPython's C pickler frames its output
  [[gnu::always_inline]] void write(unsigned char op) {
    // A frame is opened by the first byte that needs one, so no empty frame is left behind after a
    // commit.
    if (!frame_start_) openFrame();
    out.push_back(static_cast<char>(op));
  }
  void write(std::string_view bytes) {
    if (!frame_start_) openFrame();
    out.append(bytes);
  }
  void openFrame() {
    frame_start_ = out.size();
    // Placeholder bytes: the length is unknown until commitFrame, which patches them in place.
    out.append(kFrameHeader, '\0');
  }
  void commitFrame() {
    // With no frame open there is nothing to close, so callers need not check first.
    if (!frame_start_) return;
    std::size_t start = *frame_start_;
    std::size_t len = out.size() - start - kFrameHeader;
    // A short frame loses its placeholder and its bytes move down. Example: a byte string of 65536
    // bytes is written outside a frame, and the MEMOIZE and STOP after it make a frame of 2 bytes,
    // which goes out bare.
    if (len >= kFrameMin) {
      out[start] = static_cast<char>(FRAME);
      for (int i = 0; i < 8; ++i) out[start + 1 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    } else {
      out.erase(start, kFrameHeader);
    }
    frame_start_.reset();
  }
  void boundary() {
    if (frame_start_ && out.size() - *frame_start_ - kFrameHeader >= kFrameTarget) commitFrame();
  }
  // A payload of a frame's size or more is written outside any frame.
  void writeWithPayload(std::string_view header, std::string_view payload) {
    if (payload.size() >= kFrameTarget) {
      // The open frame must be closed first: its length is measured up to the end of `out` and
      // would otherwise take in the large payload.
      commitFrame();
      // Appended without write, which would open a new frame around the payload.
      out.append(header);
      out.append(payload);
    } else {
      write(header);
      write(payload);
    }
  }

  // --- memo
  std::uint32_t memoize() {
    // Must directly follow the opcode that leaves the object on top of the stack, since a reader
    // memoises whatever is on top.
    write(MEMOIZE);
    return memo_count_++;
  }
  void get(std::uint32_t index) { write(memoOp(BINGET, LONG_BINGET, index)); }

  void saveInt(const Value& v) {
    if (!v.isBigInt()) {
      const std::int64_t i = v.asInt();
      // The commonest ints are written without building a temporary string; the bytes equal what
      // intOp would give.
      if (i >= 0 && i <= 0xff) {
        const char op[2] = {static_cast<char>(BININT1), static_cast<char>(i)};
        write(std::string_view(op, 2));
        return;
      }
    }
    write(intOp(v));
  }

  // One character up to U+00FF, of which CPython keeps one object each
  // for all text it makes at run time.
  static bool oneLatin1Char(const std::string& s) {
    // In UTF-8 the characters U+0080 to U+00FF are two bytes led by c2 or c3, for example c3 a9
    // for U+00E9.
    return (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x80) ||
           (s.size() == 2 && (static_cast<unsigned char>(s[0]) == 0xc2 || static_cast<unsigned char>(s[0]) == 0xc3));
  }
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  // Text is shared as CPython's pickler shares it, by object. Text read
  // from a pickle (Value::ownText) is an object of its own, shared with its
  // copies only; but '' is one object, and a single character up to U+00FF
  // is one of CPython's 256 objects for those. Other text stands for a
  // literal: an identifier is interned, one object for all equal text (in
  // CPython a different one from the single-character object of the same
  // letter), any other literal of one such character is that character's
  // object.
  void saveStr(const Value& v) {
    const std::string& s = v.asStr();
    const bool one_char = oneLatin1Char(s);
    // Non-null only for text that is to be shared by identity. The empty text and the single
    // characters are shared by content even when they were read from a pickle.
    const void* object = s.empty() || one_char ? nullptr : v.ownObject();
    if (object != nullptr) {
      if (auto it = own_memo_.find(object); it != own_memo_.end()) {
        get(it->second.first);
        return;
      }
      writeStr(s);
      // The memo keeps the object alive, as CPython's does: its address is
      // never another's while the dump runs.
      own_memo_.emplace(object, std::make_pair(memoize(), v));
      return;
    }
    // A lone character can fall into either table: a literal 'a' is an identifier and goes to
    // str_memo_, an 'a' read from a pickle goes to char_memo_, and a literal '-' goes to
    // char_memo_ as well. A literal 'a' and a read 'a' in one value are therefore written twice.
    const bool character = one_char && (v.ownObject() != nullptr || !nameChar(s[0]));
    auto& memo = character ? char_memo_ : str_memo_;
    if (auto it = memo.find(s); it != memo.end()) {
      get(it->second);
      return;
    }
    writeStr(s);
    // memoize() also emits the MEMOIZE opcode, so it has to run after writeStr and only when the
    // text was really written.
    memo.emplace(s, memoize());
  }
  void writeStr(const std::string& s) {
    // The widths count UTF-8 bytes, not characters.
    if (s.size() < 256) {
      writeWithPayload(lengthHeader(SHORT_BINUNICODE, s.size(), 1), s);
    } else if (s.size() <= 0xffffffffu) {
      writeWithPayload(lengthHeader(BINUNICODE, s.size(), 4), s);
    } else {
      writeWithPayload(lengthHeader(BINUNICODE8, s.size(), 8), s);
    }
  }

  // A byte string is an object: shared where the same one (a copy of this
  // value) comes again, as CPython's pickler shares it. b'' is one object;
  // so is each single byte, but for one read from a pickle (ownBytes),
  // which CPython's reader makes anew.
  void saveBytes(const Value& v) {
    const std::string& b = v.asBytes();
    // Byte strings that are one object by content are passed to the overload below, which looks
    // them up by their bytes. The others are looked up by address.
    if (b.empty() || (b.size() == 1 && v.ownObject() == nullptr)) {
      saveBytes(std::string_view(b));
      return;
    }
    // Two Values that share this string compare equal by address, so the second is written as a
    // GET. An equal string held separately is written in full again.
    const std::shared_ptr<const std::string> object = v.sharedBytes();
    if (auto it = bytes_object_memo_.find(object.get()); it != bytes_object_memo_.end()) {
      get(it->second.first);
      return;
    }
    writeBytes(b);
    // The memo keeps the object alive: its address is never another's.
    bytes_object_memo_.emplace(object.get(), std::make_pair(memoize(), object));
  }

  // Bytes made for this dump (array data): a new object each, but for b''
  // and the single bytes, of which CPython keeps one object each.
  void saveBytes(std::string_view b) {
    // Longer data is never looked up, so two arrays with equal contents are both written out, but
    // it still takes a memo index.
    const bool shared = b.size() <= 1;
    if (shared) {
      if (auto it = byte_memo_.find(std::string(b)); it != byte_memo_.end()) {
        get(it->second);
        return;
      }
    }
    writeBytes(b);
    const std::uint32_t index = memoize();
    if (shared) byte_memo_.emplace(std::string(b), index);
  }
  void writeBytes(std::string_view b) {
    if (b.size() < 256) {
      writeWithPayload(lengthHeader(SHORT_BINBYTES, b.size(), 1), b);
    } else if (b.size() <= 0xffffffffu) {
      writeWithPayload(lengthHeader(BINBYTES, b.size(), 4), b);
    } else {
      writeWithPayload(lengthHeader(BINBYTES8, b.size(), 8), b);
    }
  }

  void saveList(const std::vector<Value>& items) {
    write(EMPTY_LIST);
    // A list is memoised while still empty, ahead of its items. The items' own memo indices follow
    // from this order, so moving the call would renumber the whole stream.
    memoize();
    if (items.size() == 1) {
      save(items[0]);
      write(APPEND);
      return;
    }
    // 2001 items become batches of 1000, 1000 and 1, each between MARK and APPENDS. An empty list
    // writes no batch, and a multiple of 1000 is not followed by an empty one, unlike in saveDict.
    for (std::size_t i = 0; i < items.size();) {
      write(MARK);
      for (std::size_t n = 0; n < kBatch && i < items.size(); ++n, ++i) save(items[i]);
      write(APPENDS);
    }
  }

  void saveTuple(const std::vector<Value>& items) {
    // The empty tuple has an opcode of its own and is not memoised, so it must not advance the
    // counter.
    if (items.empty()) {
      write(EMPTY_TUPLE);
      return;
    }
    if (items.size() <= 3) {
      for (const auto& item : items) save(item);
      // TUPLE1, TUPLE2 and TUPLE3 are consecutive codes, so two items give 0x85 + 2 - 1 = 0x86.
      // These forms need no MARK.
      write(static_cast<unsigned char>(TUPLE1 + items.size() - 1));
    } else {
      write(MARK);
      for (const auto& item : items) save(item);
      write(TUPLE);
    }
    // A tuple exists only once its items do, so it is memoised after them, where lists and dicts
    // are memoised before.
    memoize();
  }

  void saveDict(const ValueDict& d) {
    write(EMPTY_DICT);
    memoize();
    if (d.empty()) return;
    // A single entry is stored with SETITEM and needs no MARK.
    if (d.size() == 1) {
      save(d.entry(0).first);
      save(d.entry(0).second);
      write(SETITEM);
      return;
    }
    // CPython ends a batch loop only on a short batch, so a multiple of the
    // batch size is followed by an empty batch.
    std::size_t i = 0, n;
    // With 1000 entries the first pass ends with n at 1000, so a second pass writes a MARK and
    // SETITEMS with nothing between them. With 1001 entries the second pass holds one entry and
    // the loop ends.
    do {
      write(MARK);
      for (n = 0; n < kBatch && i < d.size(); ++n, ++i) {
        save(d.entry(i).first);
        save(d.entry(i).second);
      }
      write(SETITEMS);
    } while (n == kBatch);
  }

  void saveSet(const ValueSet& s) {
    write(EMPTY_SET);
    memoize();
    if (s.empty()) return;
    std::size_t i = 0, n;
    // The same batch rule as in saveDict, but one item alone still goes between MARK and ADDITEMS,
    // as sets have no single-item opcode.
    do {
      write(MARK);
      for (n = 0; n < kBatch && i < s.size(); ++n, ++i) save(s.items()[i]);
      write(ADDITEMS);
    } while (n == kBatch);
  }

  void saveFrozenSet(const ValueSet& s) {
    // A frozenset cannot be filled after it is made, so all items go in one run without batches
    // and the memo entry comes last, even for an empty one.
    write(MARK);
    for (const auto& item : s) save(item);
    write(FROZENSET);
    memoize();
  }

  void saveGlobal(const std::string& module, const std::string& name) {
    auto key = std::make_pair(module, name);
    if (auto it = global_memo_.find(key); it != global_memo_.end()) {
      get(it->second);
    } else {
      // Module and name are saved as ordinary texts, so they share the text memo: once "numpy" is
      // written for ndarray, the dtype global refers back to it.
      save(Value(module));
      save(Value(name));
      write(STACK_GLOBAL);
      // Keyed by the pair, so two classes of the same name in different modules stay apart.
      global_memo_.emplace(key, memoize());
    }
    boundary();
  }

  // A dtype object is written once, as CPython writes any object: numpy's
  // own object of a type (`object` null), or one read from a pickle, which
  // numpy made a copy of its own (the arrays that shared it share it).
  // numpy's scalars always have numpy's own.
  void saveDType(DType d, const std::shared_ptr<const void>& object) {
    // `object` is an address used as an identity, and the memo entry holds a reference to it, so
    // the address cannot be given to another dtype during the dump.
    if (object) {
      if (auto it = read_dtype_memo_.find(object.get()); it != read_dtype_memo_.end()) {
        get(it->second.first);
        boundary();
        return;
      }
    } else if (auto it = dtype_memo_.find(d); it != dtype_memo_.end()) {
      get(it->second);
      boundary();
      return;
    }
    saveGlobal("numpy", "dtype");
    // numpy makes the type's code ('i2') anew for each reduction: an object
    // no other text is, written and memoised once with its dtype.
    save(Value::tuple({Value::ownText(dtypeCode(d)), false, true}));
    write(REDUCE);
    // The dtype is memoised between REDUCE and BUILD. The state below is then set on that same
    // object, so later references see the finished dtype.
    if (object) {
      read_dtype_memo_.emplace(object.get(), std::make_pair(memoize(), object));
    } else {
      dtype_memo_.emplace(d, memoize());
    }
    // One-byte types have no byte order, which numpy writes as "|".
    const char* order = dtypeItemSize(d) == 1 ? "|" : "<";
    // Eight items, as the reader's build expects: the byte order at index 1 and None at 2 to 4,
    // where a structured type would have its subtype, names and fields.
    save(Value::tuple({3, order, Value(), Value(), Value(), -1, -1, 0}));
    write(BUILD);
    boundary();
  }

  std::string_view raw(const NDArray& a) {
    // A view of the array's own memory, valid while the array is alive and unchanged.
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.nbytes());
  }

  void saveArray(const NDArray& a) {
    // An array is written in two steps: _reconstruct makes an empty one, then BUILD gives it
    // shape, dtype and data. The boundary calls between the steps are places where a frame may
    // end, so moving them changes where long streams are cut.
    saveGlobal("numpy.core.multiarray", "_reconstruct");
    // (numpy.ndarray, (0,), b'b')
    saveGlobal("numpy", "ndarray");
    save(Value::tuple({0}));
    // A single byte is shared by content, so from the second array on this is only a memo
    // reference.
    saveBytes(std::string_view("b"));
    boundary();
    write(TUPLE3);
    memoize();
    boundary();
    write(REDUCE);
    // This entry is the array itself; the one before it was the argument tuple.
    memoize();
    // (1, shape, dtype, is_fortran, data)
    write(MARK);
    // The version number that leads the state tuple. The reader also accepts a state without it.
    save(1);
    std::vector<Value> shape(a.shape().begin(), a.shape().end());
    save(Value::tuple(std::move(shape)));
    saveDType(a.dtype(), a.dtypeObject());
    // The fortran flag. The elements are written in C order, so it is false for every array.
    save(false);
    saveBytes(raw(a));
    boundary();
    write(TUPLE);
    memoize();
    boundary();
    // BUILD takes the state tuple and leaves the array on the stack as the finished value.
    write(BUILD);
  }

  void saveScalar(const NDArray& a) {
    // numpy has one True and one False scalar: CPython's memo refers back to
    // the first one written.
    const bool is_bool = a.dtype() == DType::Bool;
    // The data byte is read only for a bool scalar; for other types `truth` is false and unused.
    const bool truth = is_bool && a.data()[0] != 0;
    if (is_bool && bool_memo_[truth]) {
      get(*bool_memo_[truth]);
      return;
    }
    saveGlobal("numpy.core.multiarray", "scalar");
    // A null object selects numpy's own dtype of this type, whatever dtypes the arrays in the same
    // value came with.
    saveDType(a.dtype(), nullptr);
    saveBytes(raw(a));
    boundary();
    write(TUPLE2);
    memoize();
    boundary();
    write(REDUCE);
    // The index of the scalar itself, after REDUCE, not of its argument tuple. Only the two bool
    // scalars are remembered; other scalars are written again each time.
    const std::uint32_t index = memoize();
    if (is_bool) bool_memo_[truth] = index;
  }

  void saveEnum(const EnumMember& e) {
    saveGlobal(e.cls.module, e.cls.name);
    // An enum member is its class called with its value. The class is shared through global_memo_,
    // while a repeated member has its call written again.
    save(Value::tuple({e.value}));
    write(REDUCE);
    memoize();
  }

  void saveRecord(const Record& r) {
    saveGlobal(r.cls.module, r.cls.name);
    save(Value::tuple());
    write(NEWOBJ);
    memoize();
    if (r.state.empty()) return;  // CPython writes no state for an empty __dict__
    // Checked before any of the state is written. `out` already holds the class and NEWOBJ at that
    // point, so after the exception its content is no complete pickle.
    for (const auto& [key, value] : r.state) {
      if (!key.isStr()) {
        throw PicklingError("attribute name must be string, not '" + key.typeName() + "'");
      }
    }
    // Going through save makes the state an ordinary dict, with the same memo entry and batches as
    // any other.
    save(Value::dict(r.state));
    write(BUILD);
  }

  // Where the open frame's header begins in `out`, or empty when no frame is open.
  std::optional<std::size_t> frame_start_;
  // The next memo index, equal to the number of MEMOIZE opcodes written so far.
  std::uint32_t memo_count_ = 0;
  // Literals by their text. The tables differ only in what makes two objects the same; the indices
  // in them come from one sequence.
  std::unordered_map<std::string, std::uint32_t> str_memo_;
  std::unordered_map<std::string, std::uint32_t> char_memo_;  // the single characters
  // Texts read from a pickle, by address. The stored Value keeps that address in use.
  std::unordered_map<const void*, std::pair<std::uint32_t, Value>> own_memo_;
  // The empty byte string and the single bytes, by content.
  std::unordered_map<std::string, std::uint32_t> byte_memo_;
  std::unordered_map<const void*, std::pair<std::uint32_t, std::shared_ptr<const std::string>>>
      bytes_object_memo_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> global_memo_;
  std::map<DType, std::uint32_t> dtype_memo_;
  std::unordered_map<const void*, std::pair<std::uint32_t, std::shared_ptr<const void>>> read_dtype_memo_;
  std::optional<std::uint32_t> bool_memo_[2];  // numpy's False and True scalars
};

// ============================================================ weights writer

// Protocol 2 as the tensor library's save writes a state dict through
// CPython's C pickler: no frames, BINPUT after every memoised object, GLOBAL
// lines, BINUNICODE text. The C pickler memoises by object identity; of the
// texts in a state dict only the interned literals ('storage', 'cpu',
// 'version') and each storage's key are one object where they repeat, so
// only those are shared here.
class WeightsWriter {
 public:
  std::string out;

  void run(const Value& state, const Value& metadata) {
    if (!state.isDict()) throw PicklingError("a weights file holds a dict, not " + state.typeName());
    out += static_cast<char>(PROTO);
    out += '\x02';
    // Tensor records are recognised as direct values of this outer dict only. Inside a nested list
    // or dict they reach savePlain, which refuses them.
    saveOrderedDict(state.asDict(), [this](const Value& v) { saveEntry(v); });
    if (!metadata.isNone()) {
      if (!metadata.isDict()) {
        throw PicklingError("_metadata must be a dict, not " + metadata.typeName());
      }
      // The metadata goes into a plain dict with the one key "_metadata". BUILD then hands that
      // dict as state to the OrderedDict still lying beneath it on the stack.
      op(EMPTY_DICT);
      memoize();
      saveStr("_metadata", false);
      saveOrderedDict(metadata.asDict(), [this](const Value& v) { savePlain(v); });
      op(SETITEM);
      op(BUILD);
    }
    op(STOP);
  }

 private:
  void op(unsigned char c) { out += static_cast<char>(c); }
  std::uint32_t memoize() {
    const std::uint32_t index = memo_count_++;
    // Protocol 2 names the index in the stream, so the number written here and the one returned
    // must be the same.
    out += memoOp(BINPUT, LONG_BINPUT, index);
    return index;
  }
  void get(std::uint32_t index) { out += memoOp(BINGET, LONG_BINGET, index); }

  void saveStr(const std::string& s, bool shared) {
    // `shared` means that equal texts count as one object. Without it a text is written in full
    // each time, and each copy takes its own memo index.
    if (shared) {
      if (auto it = shared_.find(s); it != shared_.end()) {
        get(it->second);
        return;
      }
    }
    // BINUNICODE has a four-byte length, and protocol 2 offers no wider form.
    if (s.size() > 0xffffffffu) throw PicklingError("text too long for protocol 2");
    out += lengthHeader(BINUNICODE, s.size(), 4);
    out += s;
    std::uint32_t index = memoize();
    if (shared) shared_.emplace(s, index);
  }

  void saveGlobal(const std::string& module, const std::string& name) {
    // The two lines serve both as the operand of GLOBAL and as the memo key, as in "torch",
    // newline, "FloatStorage", newline.
    std::string line = module + "\n" + name + "\n";
    if (auto it = globals_.find(line); it != globals_.end()) {
      get(it->second);
      return;
    }
    op(GLOBAL);
    out += line;
    globals_.emplace(line, memoize());
  }

  void saveInt(const Value& v) { out += intOp(v); }

  // CPython's tuple form: () bare, up to three items with TUPLE1..3, more
  // between MARK and TUPLE; every non-empty tuple is memoised.
  template <typename Each>
  void saveTuple(std::size_t n, Each each) {
    if (n == 0) {
      op(EMPTY_TUPLE);
      return;
    }
    // `each` writes item i straight into the stream, so the items must be requested in order. Six
    // tensor arguments go between MARK and TUPLE, while a one-dimensional size uses TUPLE1 with no
    // MARK.
    if (n > 3) op(MARK);
    for (std::size_t i = 0; i < n; ++i) each(i);
    op(n > 3 ? static_cast<unsigned char>(TUPLE) : static_cast<unsigned char>(TUPLE1 + n - 1));
    memoize();
  }

  // An OrderedDict: its class called with (), then its items as the C
  // pickler's iterator batches write them (one item alone with SETITEM).
  template <typename SaveValue>
  void saveOrderedDict(const ValueDict& d, SaveValue saveValue) {
    saveGlobal("collections", "OrderedDict");
    op(EMPTY_TUPLE);
    op(REDUCE);
    memoize();
    std::size_t i = 0;
    while (i < d.size()) {
      auto item = [&](std::size_t k) {
        const auto& [key, value] = d.entry(k);
        if (!key.isStr()) throw PicklingError("state dict keys must be str, not " + key.typeName());
        saveStr(key.asStr(), false);
        saveValue(value);
      };
      // A lone last entry uses SETITEM: 1001 entries make one batch of 1000 and one SETITEM. With
      // exactly 1000 the loop simply ends, without the empty batch that plain dicts get.
      if (i + 1 == d.size()) {
        item(i++);
        op(SETITEM);
        break;
      }
      op(MARK);
      for (std::size_t n = 0; n < kBatch && i < d.size(); ++n) item(i++);
      op(SETITEMS);
    }
  }

  void saveEntry(const Value& v) {
    // The class name alone marks a tensor. Its fields are checked one by one as they are fetched.
    if (v.isRecord() && v.asRecord().cls == tensorClass()) {
      saveTensor(v.asRecord().state);
    } else {
      savePlain(v);
    }
  }

  static const Value& field(const ValueDict& t, const char* name, Value::Kind kind) {
    const Value* v = t.find(name);
    // A missing field and one of another kind fail alike. The returned reference points into the
    // record's state.
    if (!v || v->kind() != kind) {
      throw PicklingError(std::string("tensor record needs '") + name + "' of the right type");
    }
    return *v;
  }

  void saveTensor(const ValueDict& t) {
    if (field(t, "parameter", Value::Kind::Bool).asBool()) {
      // Parameter.__reduce_ex__: (_rebuild_parameter, (data, requires_grad, OrderedDict()))
      saveGlobal("torch._utils", "_rebuild_parameter");
      saveTuple(3, [&](std::size_t i) {
        // The inner tensor is written with requires_grad false; the parameter's own flag goes out
        // as the next argument.
        if (i == 0) saveTensorData(t, false);
        if (i == 1) op(field(t, "requires_grad", Value::Kind::Bool).asBool() ? NEWTRUE : NEWFALSE);
        if (i == 2) saveEmptyOrderedDict();
      });
      op(REDUCE);
      memoize();
      return;
    }
    saveTensorData(t, field(t, "requires_grad", Value::Kind::Bool).asBool());
  }

  void saveEmptyOrderedDict() {
    saveGlobal("collections", "OrderedDict");
    // Each call writes a new empty OrderedDict with its own memo index; only the class is shared.
    op(EMPTY_TUPLE);
    op(REDUCE);
    memoize();
  }

  // (_rebuild_tensor_v2, (storage, offset, size, stride, requires_grad, OrderedDict()))
  void saveTensorData(const ValueDict& t, bool requires_grad) {
    const Value& storage = field(t, "storage", Value::Kind::Array);
    const std::string& key = field(t, "storage_key", Value::Kind::Str).asStr();
    const std::string& type = field(t, "storage_type", Value::Kind::Str).asStr();
    const std::string& location = field(t, "location", Value::Kind::Str).asStr();
    DType dtype;
    // The elements are kept outside the pickle, so the type name written here is all a reader has
    // to interpret them. It must agree with the array before anything of this tensor goes out.
    if (!storageDType(type, dtype) || dtype != storage.asArray().dtype()) {
      throw PicklingError("storage type " + type + " does not match the storage's elements");
    }
    saveGlobal("torch._utils", "_rebuild_tensor_v2");
    // The callback receives the position of the argument, so the cases below are also the order in
    // the stream.
    saveTuple(6, [&](std::size_t i) {
      switch (i) {
        case 0:
          saveTuple(5, [&](std::size_t j) {
            if (j == 0) saveStr("storage", true);
            if (j == 1) saveGlobal("torch", type);
            if (j == 2) saveStr(key, true);
            // Only "cpu" counts as an object that repeats; any other location is written out each
            // time.
            if (j == 3) saveStr(location, location == "cpu");
            // The element count of the whole storage, not of the tensor, which may view only part
            // of it.
            if (j == 4) saveInt(Value(storage.asArray().size()));
          });
          // The result of a persistent id is not memoised, so each tensor on the same storage
          // writes this tuple again, with the key coming from the memo. The reader joins them by
          // key.
          op(BINPERSID);
          break;
        case 1:
          saveInt(field(t, "offset", Value::Kind::Int));
          break;
        case 2:
        case 3: {
          // Size and stride have the same form; the case number selects the field.
          const auto& dims = field(t, i == 2 ? "size" : "stride", Value::Kind::Tuple).items();
          saveTuple(dims.size(), [&](std::size_t k) { saveInt(dims[k]); });
          break;
        }
        case 4:
          op(requires_grad ? NEWTRUE : NEWFALSE);
          break;
        case 5:
          saveEmptyOrderedDict();
          break;
      }
    });
    op(REDUCE);
    memoize();
  }

  // Plain values: the metadata dicts and non-tensor entries.
  void savePlain(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::None:
        op(NONE);
        return;
      case K::Bool:
        op(v.asBool() ? NEWTRUE : NEWFALSE);
        return;
      case K::Int:
        saveInt(v);
        return;
      case K::Float:
        out += floatOp(v.asFloat());
        return;
      case K::Str:
        // 'version' is the one text of the metadata that CPython shares.
        saveStr(v.asStr(), v.asStr() == "version");
        return;
      case K::Tuple:
        saveTuple(v.items().size(), [&](std::size_t i) { savePlain(v.items()[i]); });
        return;
      case K::List: {
        op(EMPTY_LIST);
        memoize();
        const auto& items = v.items();
        // Lists are batched as in Writer: one item alone with APPEND, and no empty batch after a
        // full one.
        if (items.size() == 1) {
          savePlain(items[0]);
          op(APPEND);
          return;
        }
        for (std::size_t i = 0; i < items.size();) {
          op(MARK);
          for (std::size_t n = 0; n < kBatch && i < items.size(); ++n) savePlain(items[i++]);
          op(APPENDS);
        }
        return;
      }
      case K::Dict: {
        op(EMPTY_DICT);
        memoize();
        const ValueDict& d = v.asDict();
        if (d.empty()) return;
        if (d.size() == 1) {
          savePlain(d.entry(0).first);
          savePlain(d.entry(0).second);
          op(SETITEM);
          return;
        }
        std::size_t i = 0, n;
        // The batch loop of a plain dict, with the empty batch after a multiple of 1000, unlike in
        // saveOrderedDict.
        do {
          op(MARK);
          for (n = 0; n < kBatch && i < d.size(); ++n, ++i) {
            savePlain(d.entry(i).first);
            savePlain(d.entry(i).second);
          }
          op(SETITEMS);
        } while (n == kBatch);
        return;
      }
      default:
        // Bytes, sets, arrays, enums and records end here, among them a tensor record below the
        // top level.
        throw PicklingError("a weights file cannot hold " + v.typeName());
    }
  }

  std::uint32_t memo_count_ = 0;
  std::map<std::string, std::uint32_t> shared_;
  std::map<std::string, std::uint32_t> globals_;
};

// Bytes the large payloads will need, so the output grows once.
std::size_t payloadEstimate(const Value& v) {
  using K = Value::Kind;
  // Only a hint for reserve: too small a figure costs a reallocation, too large a one some memory.
  // The constants allow for opcodes, lengths and dtype descriptions around the payload.
  switch (v.kind()) {
    case K::Str:
      return v.asStr().size() + 16;
    case K::Bytes:
      return v.asBytes().size() + 16;
    case K::Array:
      return v.asArray().nbytes() + 256;
    case K::List:
    case K::Tuple: {
      // A number needs no call of its own (what the default below says).
      std::size_t n = 8;
      for (const auto& item : v.items()) n += item.kind() <= K::Float ? 16 : payloadEstimate(item);
      return n;
    }
    case K::Dict: {
      std::size_t n = 8;
      for (const auto& [k, val] : v.asDict()) n += payloadEstimate(k) + payloadEstimate(val);
      return n;
    }
    case K::Set:
    case K::FrozenSet: {
      std::size_t n = 8;
      for (const auto& item : v.asSet()) n += payloadEstimate(item);
      return n;
    }
    case K::Record: {
      std::size_t n = 64;
      for (const auto& [k, val] : v.asRecord().state)
        n += payloadEstimate(k) + payloadEstimate(val);
      return n;
    }
    default:
      return 16;
  }
}

// =================================================================== reader

[[noreturn]] void fail(const std::string& message) { throw UnpicklingError(message); }

struct Obj;

// A stack or memo entry: a finished immutable value, or a mutable object
// that is still being built (and may be referenced from several places).
struct Item {
  Value v;
  // Non-null for an object in the reader's arena, and `v` is then left as None. Copying such an
  // Item copies the reference, not the object.
  Obj* o = nullptr;
};

// The fixed set of things a global may stand for. reduce and newObject switch on this value, so a
// name from the stream selects one of these cases and never a function.
enum class Global {
  Reconstruct,
  NDArrayType,
  DTypeType,
  Scalar,
  FromBuffer,
  OrderedDict,
  Set,
  FrozenSet,
  Bytes,
  ByteArray,
  CodecsEncode,
  GetAttr,
  KitEnum,
  KitRecord,
  // the weights profile's own
  RebuildTensor,
  RebuildParameter,
  TorchStorage,
};

// Data accepts numpy, a few builtins and the registered classes; Weights accepts only OrderedDict,
// the two tensor rebuilders and the supported storage types.
enum class Profile { Data, Weights };

// What only globals, dtypes, arrays and records need; kept out of Obj so a
// stream of small containers costs about what CPython spends on it.
struct Extra {
  // Has a meaning for a GlobalRef only. The default equals the first enumerator, so the object's
  // kind must be tested before this field, as isGlobal does.
  Global global{};
  std::string qualified;
  // Holds the class description by reference count, independent of the registry.
  std::shared_ptr<const ClassInfo> info;
  DType dtype{};
  // A dtype object's identity, given to the arrays built with it.
  std::shared_ptr<const void> dtype_object;
  bool swapped = false;  // big-endian data
  bool built = false;    // an array's state has been set
  bool fortran = false;
  std::vector<std::int64_t> shape;
  Value raw;
  std::optional<Value> done;  // an array is shared where it is referenced twice, as in numpy
  // weights profile: storages (raw holds the elements), tensors, OrderedDict state
  std::string key;
  std::string storage_type;
  std::string location;
  std::int64_t numel = 0;
  const Obj* storage = nullptr;  // a tensor's storage
  std::int64_t offset = 0;
  std::vector<std::int64_t> stride;  // a tensor's; its size is `shape`
  bool requires_grad = false;
  bool parameter = false;
  std::optional<Item> metadata;  // an OrderedDict's _metadata
};

// `kind` tells which of the members are in use: `items`, `entries`, or the data in `x`.
struct Obj {
  enum class Kind : std::uint8_t {
    List,
    Tuple,
    Dict,
    Set,
    FrozenSet,
    Record,
    Array,
    DTypeObj,
    GlobalRef,
    Storage,
    Tensor
  } kind;
  // Set while the object is on the current conversion path; meeting it set again means that the
  // object contains itself.
  bool converting = false;
  std::vector<Item> items;                     // list, tuple, set, frozenset
  std::vector<std::pair<Item, Item>> entries;  // dict, record state
  // Null for plain containers. A Dict has one only when the weights profile made it as an
  // OrderedDict, and build uses that to tell it from a plain dict.
  std::unique_ptr<Extra> x;
};

std::string kindName(const Obj& o) {
  switch (o.kind) {
    case Obj::Kind::List:
      return "list";
    case Obj::Kind::Tuple:
      return "tuple";
    case Obj::Kind::Dict:
      return "dict";
    case Obj::Kind::Set:
      return "set";
    case Obj::Kind::FrozenSet:
      return "frozenset";
    case Obj::Kind::Record:
      return o.x->info->cls.name;
    case Obj::Kind::Array:
      return "numpy.ndarray";
    case Obj::Kind::DTypeObj:
      return "numpy.dtype";
    case Obj::Kind::GlobalRef:
      return o.x->qualified;
    case Obj::Kind::Storage:
      return "torch." + o.x->storage_type;
    case Obj::Kind::Tensor:
      return "torch.Tensor";
  }
  return "object";
}

std::string itemTypeName(const Item& it) { return it.o ? kindName(*it.o) : it.v.typeName(); }

// The element type a storage type of the tensor library holds ("bfloat16"
// for "BFloat16Storage"), and the element types weights files may hold.
std::string storageElementName(std::string_view type);
std::string supportedStorageElements();

class Reader {
 public:
  // Takes the registry as it is now: a class registered after this point is unknown to this load.
  Reader(std::string_view data, const LoadLimits& limits)
      : data_(data), limits_(limits), registry_(registrySnapshot()) {}
  // registry_ stays null here, as weightsGlobal does not consult it. `resolve` is kept as a
  // pointer, so the caller's function must live as long as the reader.
  Reader(std::string_view data, const LoadLimits& limits, const StorageResolver& resolve)
      : data_(data), limits_(limits), profile_(Profile::Weights), resolve_(&resolve) {}

  Value load() { return finish(run()); }

  WeightsLoad loadWeights() {
    // The metadata reference is copied out before finish clears the stack and the memo. The arena
    // still owns the object it points to.
    Item result = run();
    std::optional<Item> metadata;
    if (result.o && result.o->kind == Obj::Kind::Dict && result.o->x) metadata = result.o->x->metadata;
    WeightsLoad out;
    out.value = finish(result);
    if (metadata) {
      // The metadata gets a budget of its own, so a large state dict does not use up what its
      // metadata needs.
      budget_ = std::max(limits_.min_items, limits_.items_per_byte * data_.size());
      out.metadata = convert(*metadata, 0);
    }
    return out;
  }

 private:
  Item run() {
    if (data_.empty()) fail("Ran out of input");
    while (true) {
      const unsigned char op = byte();
      if (op == STOP) break;
      step(op);
    }
    // The top item is the result. Bytes after STOP are not read, and items left beneath the result
    // are ignored.
    return pop();
  }

  Value finish(const Item& result) {
    // Only the result's own references stay; arrays may then take over
    // their bytes without a copy.
    stack_.clear();
    memo_.clear();
    budget_ = std::max(limits_.min_items, limits_.items_per_byte * data_.size());
    return convert(result, 0);
  }

  // ---- input
  std::string_view take(std::size_t n) {
    // Compared with what is left instead of testing pos_ + n, which could wrap for a huge n. pos_
    // never passes the end, so the subtraction cannot wrap either.
    if (n > data_.size() - pos_) fail("pickle data was truncated");
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  unsigned char byte() { return static_cast<unsigned char>(take(1)[0]); }
  std::uint64_t uint(int width) {
    std::string_view s = take(static_cast<std::size_t>(width));
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    }
    return v;
  }
  // A length field, checked against what is left before anything is
  // allocated for it.
  std::size_t length(int width) {
    // Refusing here keeps a stream of a few bytes from announcing gigabytes that a caller would
    // then try to hold.
    std::uint64_t n = uint(width);
    if (n > data_.size() - pos_) fail("pickle data was truncated");
    return static_cast<std::size_t>(n);
  }
  std::size_t signedLength(const char* what) {
    std::uint64_t n = uint(4);
    // The field is a signed 32-bit number, so its top bit means a negative count.
    if (n & 0x80000000u) fail(std::string(what) + " pickle has negative byte count");
    if (n > data_.size() - pos_) fail("pickle data was truncated");
    return static_cast<std::size_t>(n);
  }
  std::string_view line() {
    std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) fail("pickle data was truncated");
    std::string_view s = data_.substr(pos_, end - pos_);
    // The newline is consumed but not returned.
    pos_ = end + 1;
    return s;
  }

  // ---- stack
  void push(Value v) { stack_.push_back(Item{std::move(v), nullptr}); }
  void push(Obj* o) { stack_.push_back(Item{Value(), o}); }
  // The lowest stack position an opcode may touch. Items below the last mark belong to the
  // enclosing construction until that mark is taken.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  Item pop() {
    if (stack_.size() <= fence()) fail("unpickling stack underflow");
    Item it = std::move(stack_.back());
    stack_.pop_back();
    return it;
  }
  Item& top() {
    if (stack_.size() <= fence()) fail("unpickling stack underflow");
    return stack_.back();
  }
  std::vector<Item> popMark() {
    if (marks_.empty()) fail("could not find MARK");
    std::size_t m = marks_.back();
    marks_.pop_back();
    std::vector<Item> items(
        std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(m)),
        std::make_move_iterator(stack_.end()));
    // The marked items were moved out, so the stack is cut back to where the mark was set. The
    // container that receives them is now on top.
    stack_.resize(m);
    return items;
  }
  Obj* make(Obj::Kind kind, bool extra = false) {
    // A deque does not move its elements when it grows at the end, and the plain Obj pointers in
    // the stack, the memo and other objects depend on that.
    Obj& o = arena_.emplace_back();
    o.kind = kind;
    if (extra) o.x = std::make_unique<Extra>();
    return &o;
  }

  // ---- memo
  void put(std::uint64_t index) {
    // CPython grows its memo to any index; real writers number densely, and
    // no stream can fill more slots than it has bytes.
    if (index >= data_.size()) fail("memo index out of range");
    // Indices that were skipped stay empty, and get refuses them.
    if (index >= memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1);
    // The memo stores a reference to a container, so items added to it later are seen through the
    // memo as well.
    memo_[static_cast<std::size_t>(index)] = top();
  }
  void get(std::uint64_t index) {
    if (index >= memo_.size() || !memo_[static_cast<std::size_t>(index)]) {
      fail("Memo value not found at index " + std::to_string(index));
    }
    stack_.push_back(*memo_[static_cast<std::size_t>(index)]);
  }

  // ---- text
  static Value text(std::string_view bytes) {
    // Python writes lone surrogates with "surrogatepass" and reads them back.
    if (!detail::isUtf8WithSurrogates(bytes)) fail("invalid UTF-8 in pickled text");
    return Value::ownText(bytes);
  }
  static Value asciiText(std::string_view bytes) {
    // Byte strings of Python 2, which Python 3 reads as ASCII text.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
        char buf[112];
        std::snprintf(buf, sizeof buf,
                      "'ascii' codec can't decode byte 0x%02x in position %zu: ordinal not in "
                      "range(128)",
                      static_cast<unsigned char>(bytes[i]), i);
        fail(buf);
      }
    }
    return Value::ownText(bytes);
  }

  // ---- the opcodes
  void step(unsigned char op) {
    switch (op) {
      case PROTO: {
        unsigned proto = byte();
        // The protocol number is only checked; opcodes of every supported protocol are read the
        // same way.
        if (proto > 5) fail("unsupported pickle protocol: " + std::to_string(proto));
        return;
      }
      case FRAME:
        length(8);  // the whole frame must be there; its content is read as it comes
        return;
      case MARK:
        marks_.push_back(stack_.size());
        return;
      case POP:
        // As in CPython: a mark right at the top is popped instead.
        if (!marks_.empty() && marks_.back() == stack_.size()) {
          marks_.pop_back();
        } else {
          pop();
        }
        return;
      case POP_MARK:
        popMark();
        return;
      case DUP:
        // For a container both stack entries then refer to the same object.
        stack_.push_back(top());
        return;
      case NONE:
        push(Value());
        return;
      case NEWTRUE:
        push(Value(true));
        return;
      case NEWFALSE:
        push(Value(false));
        return;
      case BININT:
        // The detour through the unsigned 32-bit type restores the sign: ff ff ff ff becomes -1.
        push(Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(uint(4)))));
        return;
      case BININT1:
        push(Value(static_cast<int>(uint(1))));
        return;
      case BININT2:
        push(Value(static_cast<int>(uint(2))));
        return;
      case LONG1:
        push(Value::integerFromBytes(take(length(1))));
        return;
      case LONG4:
        push(Value::integerFromBytes(take(signedLength("LONG"))));
        return;
      case BINFLOAT: {
        std::uint64_t bits = 0;
        // Floats are the one big-endian field: each byte pushes the earlier ones up by eight bits.
        for (char c : take(8)) bits = (bits << 8) | static_cast<unsigned char>(c);
        push(Value(std::bit_cast<double>(bits)));
        return;
      }
      case SHORT_BINUNICODE:
        push(text(take(length(1))));
        return;
      case BINUNICODE:
        push(text(take(length(4))));
        return;
      case BINUNICODE8:
        push(text(take(length(8))));
        return;
      case SHORT_BINSTRING:
        push(asciiText(take(length(1))));
        return;
      case BINSTRING:
        push(asciiText(take(signedLength("BINSTRING"))));
        return;
      case SHORT_BINBYTES:
        push(Value::ownBytes(std::string(take(length(1)))));
        return;
      case BINBYTES:
        push(Value::ownBytes(std::string(take(length(4)))));
        return;
      case BINBYTES8:
      case BYTEARRAY8:
        push(Value::ownBytes(std::string(take(length(8)))));
        return;
      case NEXT_BUFFER:
        fail("pickle stream refers to out-of-band data but no *buffers* argument was given");
      case READONLY_BUFFER:
        // Only requires that there is an item. The values made here carry no read-only state to
        // change.
        top();
        return;
      case EMPTY_LIST:
        push(make(Obj::Kind::List));
        return;
      case EMPTY_DICT:
        push(make(Obj::Kind::Dict));
        return;
      case EMPTY_SET:
        push(make(Obj::Kind::Set));
        return;
      case EMPTY_TUPLE:
        push(make(Obj::Kind::Tuple));
        return;
      case TUPLE1:
      case TUPLE2:
      case TUPLE3: {
        const std::size_t n = op - TUPLE1 + 1u;
        // Checked before the items are taken, so the tuple cannot reach below the last mark.
        if (stack_.size() < fence() + n) fail("unpickling stack underflow");
        Obj* t = make(Obj::Kind::Tuple);
        t->items.assign(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                        std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - n);
        push(t);
        return;
      }
      case TUPLE: {
        Obj* t = make(Obj::Kind::Tuple);
        t->items = popMark();
        push(t);
        return;
      }
      case LIST: {
        Obj* l = make(Obj::Kind::List);
        l->items = popMark();
        push(l);
        return;
      }
      case DICT: {
        std::vector<Item> items = popMark();
        if (items.size() % 2) fail("odd number of items for DICT");
        Obj* d = make(Obj::Kind::Dict);
        // Keys and values alternate. Repeated keys are all kept here and settled when the dict is
        // converted.
        for (std::size_t i = 0; i < items.size(); i += 2) {
          d->entries.emplace_back(std::move(items[i]), std::move(items[i + 1]));
        }
        push(d);
        return;
      }
      case FROZENSET: {
        Obj* s = make(Obj::Kind::FrozenSet);
        s->items = popMark();
        push(s);
        return;
      }
      case APPEND: {
        // The value has to come off first, because target looks at what is then on top.
        Item v = pop();
        target(Obj::Kind::List, "append").items.push_back(std::move(v));
        return;
      }
      case APPENDS: {
        std::vector<Item> items = popMark();
        // Fetched after popMark, which brings the list back to the top of the stack. The reference
        // leads into the arena and is not affected by the stack.
        auto& list = target(Obj::Kind::List, "extend").items;
        for (auto& it : items) list.push_back(std::move(it));
        return;
      }
      case SETITEM: {
        Item value = pop();
        Item key = pop();
        target(Obj::Kind::Dict, "__setitem__")
            .entries.emplace_back(std::move(key), std::move(value));
        return;
      }
      case SETITEMS: {
        std::vector<Item> items = popMark();
        if (items.size() % 2) fail("odd number of items for SETITEMS");
        auto& entries = target(Obj::Kind::Dict, "__setitem__").entries;
        for (std::size_t i = 0; i < items.size(); i += 2) {
          entries.emplace_back(std::move(items[i]), std::move(items[i + 1]));
        }
        return;
      }
      case ADDITEMS: {
        std::vector<Item> items = popMark();
        auto& set = target(Obj::Kind::Set, "add").items;
        for (auto& it : items) set.push_back(std::move(it));
        return;
      }
      case MEMOIZE:
        // MEMOIZE means the next index, and the memo's size is that number as long as the writer
        // numbered without gaps.
        put(memo_.size());
        return;
      case BINPUT:
        put(uint(1));
        return;
      case LONG_BINPUT:
        put(uint(4));
        return;
      case BINGET:
        get(uint(1));
        return;
      case LONG_BINGET:
        get(uint(4));
        return;
      case GLOBAL: {
        std::string module(line());
        std::string name(line());
        push(global(module, name));
        return;
      }
      case STACK_GLOBAL: {
        // The name was pushed last, so it is popped before the module.
        Item name = pop();
        Item module = pop();
        if (module.o || name.o || !module.v.isStr() || !name.v.isStr()) {
          fail("STACK_GLOBAL requires str");
        }
        push(global(module.v.asStr(), name.v.asStr()));
        return;
      }
      case REDUCE: {
        Item args = pop();
        Item callable = pop();
        stack_.push_back(reduce(callable, args));
        return;
      }
      case NEWOBJ: {
        Item args = pop();
        Item cls = pop();
        push(newObject(cls, args, nullptr));
        return;
      }
      case NEWOBJ_EX: {
        Item kwargs = pop();
        Item args = pop();
        Item cls = pop();
        push(newObject(cls, args, &kwargs));
        return;
      }
      case BUILD: {
        Item state = pop();
        // The object is changed where it is and stays on the stack, so references taken from the
        // memo before BUILD see the new state too.
        build(top(), state);
        return;
      }
      case EXT1:
      case EXT2:
      case EXT4:
        fail("extension codes are not supported");
      case 'Q':
        if (profile_ == Profile::Weights) {
          // A persistent id replaces its tuple with a storage, which can be used only as the first
          // argument of a tensor rebuild.
          Item pid = pop();
          push(persistentStorage(pid));
          return;
        }
        fail("persistent IDs are not supported");
      case 'P':
        fail(profile_ == Profile::Weights ? "persistent IDs must be binary"
                                          : "persistent IDs are not supported");
      case 'i':
      case 'o':
        fail("building objects by calling their class is not supported");
      default: {
        char buf[48];
        // Printable bytes are shown as they are. The quote, the backslash and everything else
        // appear as a hex code.
        if (op >= 0x20 && op < 0x7f && op != '\'' && op != '\\') {
          std::snprintf(buf, sizeof buf, "invalid load key, '%c'.", op);
        } else {
          std::snprintf(buf, sizeof buf, "invalid load key, '\\x%02x'.", op);
        }
        fail(buf);
      }
    }
  }

  Obj& target(Obj::Kind kind, const char* method) {
    Item& t = top();
    // Appending needs an object still under construction of exactly this kind: a finished value or
    // a tuple fails with Python's missing-attribute text.
    if (!t.o || t.o->kind != kind) {
      fail("'" + itemTypeName(t) + "' object has no attribute '" + method + "'");
    }
    return *t.o;
  }

  // ---- classes and functions
  Obj* global(const std::string& module, const std::string& name) {
    if (profile_ == Profile::Weights) return weightsGlobal(module, name);
    static const std::map<std::pair<std::string_view, std::string_view>, Global> builtin = {
        {{"numpy.core.multiarray", "_reconstruct"}, Global::Reconstruct},
        {{"numpy._core.multiarray", "_reconstruct"}, Global::Reconstruct},
        {{"numpy", "ndarray"}, Global::NDArrayType},
        {{"numpy", "dtype"}, Global::DTypeType},
        {{"numpy.core.multiarray", "scalar"}, Global::Scalar},
        {{"numpy._core.multiarray", "scalar"}, Global::Scalar},
        {{"numpy.core.numeric", "_frombuffer"}, Global::FromBuffer},
        {{"numpy._core.numeric", "_frombuffer"}, Global::FromBuffer},
        {{"collections", "OrderedDict"}, Global::OrderedDict},
        {{"builtins", "set"}, Global::Set},
        {{"__builtin__", "set"}, Global::Set},
        {{"builtins", "frozenset"}, Global::FrozenSet},
        {{"__builtin__", "frozenset"}, Global::FrozenSet},
        {{"builtins", "bytes"}, Global::Bytes},
        {{"__builtin__", "bytes"}, Global::Bytes},
        {{"builtins", "bytearray"}, Global::ByteArray},
        {{"__builtin__", "bytearray"}, Global::ByteArray},
        {{"_codecs", "encode"}, Global::CodecsEncode},
        {{"builtins", "getattr"}, Global::GetAttr},
        {{"__builtin__", "getattr"}, Global::GetAttr},
    };
    // Made before the lookup, so the qualified name is ready for the error messages. On a refusal
    // the node merely stays in the arena.
    Obj* g = make(Obj::Kind::GlobalRef, true);
    g->x->qualified = module + "." + name;
    // The table is consulted before the registry, so a registered class cannot take over one of
    // these names. With plain_data_only the numpy entries and getattr are skipped as well.
    if (auto it = builtin.find({module, name});
        it != builtin.end() && (!limits_.plain_data_only || plainGlobal(it->second))) {
      g->x->global = it->second;
      return g;
    }
    // This comes before the registry lookup, so registered classes are refused in plain data too.
    if (limits_.plain_data_only) fail("global '" + g->x->qualified + "' is forbidden");
    if (auto it = registry_->find({module, name}); it != registry_->end()) {
      g->x->info = it->second;
      g->x->global =
          it->second->kind == ClassInfo::Kind::Enum ? Global::KitEnum : Global::KitRecord;
      return g;
    }
    fail("global '" + g->x->qualified + "' is forbidden");
  }

  // A closed list of names. A storage type outside the supported ones gets its own message naming
  // the element type, so it is not mistaken for a forbidden global.
  Obj* weightsGlobal(const std::string& module, const std::string& name) {
    Obj* g = make(Obj::Kind::GlobalRef, true);
    g->x->qualified = module + "." + name;
    DType dtype;
    if (module == "collections" && name == "OrderedDict") {
      g->x->global = Global::OrderedDict;
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
      g->x->global = Global::RebuildTensor;
    } else if (module == "torch._utils" && name == "_rebuild_parameter") {
      g->x->global = Global::RebuildParameter;
    } else if (module == "torch" && storageDType(name, dtype)) {
      g->x->global = Global::TorchStorage;
      g->x->dtype = dtype;
      g->x->storage_type = name;
    } else if (module == "torch" && name.size() > 7 && name.ends_with("Storage")) {
      // "Storage" has seven letters and the name is longer than that, so storageElementName has
      // something left after cutting the suffix.
      fail("the weights file holds " + storageElementName(name) +
           " elements (torch." + name + "), an element type that is not supported; supported: " +
           supportedStorageElements());
    } else {
      fail("global '" + g->x->qualified + "' is forbidden");
    }
    return g;
  }

  // ('storage', torch.<Type>Storage, key, location, numel), as the tensor
  // library's save names the storages it writes beside the pickle.
  Obj* persistentStorage(const Item& pid) {
    const auto& f = tupleItems(pid, "persistent id");
    if (f.size() != 5 || f[0].o || !f[0].v.isStr() || f[0].v.asStr() != "storage") {
      fail("persistent id must be ('storage', type, key, location, numel)");
    }
    if (!isGlobal(f[1], Global::TorchStorage)) {
      fail("persistent id names no storage type: " + itemTypeName(f[1]));
    }
    const Extra& type = *f[1].o->x;
    StorageRef ref;
    ref.type = type.storage_type;
    ref.dtype = type.dtype;
    ref.key = plain(f[2], Value::Kind::Str, "storage key").asStr();
    ref.location = plain(f[3], Value::Kind::Str, "storage location").asStr();
    const Value& numel = plain(f[4], Value::Kind::Int, "storage size");
    if (numel.isBigInt() || numel.asInt() < 0) fail("storage '" + ref.key + "' has an invalid size");
    ref.numel = numel.asInt();
    std::size_t bytes;
    // The byte size is computed only to prove that it can be represented: a huge element count is
    // refused before the resolver is asked for it.
    if (__builtin_mul_overflow(static_cast<std::size_t>(ref.numel), dtypeItemSize(ref.dtype),
                               &bytes) ||
        bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
      fail("storage '" + ref.key + "' is too big");
    }
    // Tensors naming the same key share one storage, and the resolver is called once for it. Type
    // and size must agree with the first mention.
    if (auto it = storages_.find(ref.key); it != storages_.end()) {
      const Extra& seen = *it->second->x;
      if (seen.storage_type != ref.type || seen.numel != ref.numel) {
        fail("storage '" + ref.key + "' is named with different types or sizes");
      }
      return it->second;
    }
    NDArray elements = (*resolve_)(ref);
    // rebuildTensor measures its views against `numel`, so the array that was delivered must
    // really have that many elements of that type.
    if (elements.dtype() != ref.dtype || elements.ndim() != 1 ||
        elements.shape()[0] != ref.numel) {
      fail("storage '" + ref.key + "' was resolved to an array of the wrong type or size");
    }
    Obj* s = make(Obj::Kind::Storage, true);
    s->x->key = ref.key;
    s->x->storage_type = ref.type;
    s->x->location = ref.location;
    s->x->dtype = ref.dtype;
    s->x->numel = ref.numel;
    s->x->raw = Value(std::move(elements));
    storages_.emplace(ref.key, s);
    return s;
  }

  static std::vector<std::int64_t> dimsOf(const Item& it, const char* what) {
    const auto& dims = tupleItems(it, what);
    if (dims.size() > 64) fail(std::string(what) + " has more than 64 dimensions");
    std::vector<std::int64_t> out;
    for (const auto& d : dims) {
      // Negative values are refused for strides too. The bounds check in rebuildTensor depends on
      // it, as it treats the last index as the furthest element.
      if (d.o || !d.v.isInt() || d.v.isBigInt() || d.v.asInt() < 0) {
        fail(std::string(what) + " must hold non-negative ints");
      }
      out.push_back(d.v.asInt());
    }
    return out;
  }

  static void requireNoHooks(const Item& hooks) {
    // The hooks argument must be there and must be an empty dict, which is the form an empty
    // OrderedDict has here.
    if (!hooks.o || hooks.o->kind != Obj::Kind::Dict || !hooks.o->entries.empty()) {
      fail("tensors with backward hooks are not supported");
    }
  }

  // _rebuild_tensor_v2(storage, offset, size, stride, requires_grad,
  // backward_hooks[, metadata]): the view is checked against the storage
  // here, before any caller can read through it.
  Item rebuildTensor(const std::vector<Item>& args) {
    const Item& storage = args[0];
    if (!storage.o || storage.o->kind != Obj::Kind::Storage) {
      fail("a tensor must be rebuilt over a storage, not " + itemTypeName(storage));
    }
    const Value& offset = plain(args[1], Value::Kind::Int, "storage offset");
    if (offset.isBigInt() || offset.asInt() < 0) fail("storage offset must be a non-negative int");
    std::vector<std::int64_t> size = dimsOf(args[2], "tensor size");
    std::vector<std::int64_t> stride = dimsOf(args[3], "tensor stride");
    if (size.size() != stride.size()) fail("tensor size and stride differ in length");
    const bool requires_grad = plain(args[4], Value::Kind::Bool, "requires_grad").asBool();
    requireNoHooks(args[5]);
    if (args.size() == 7 && (!args[6].o || args[6].o->kind != Obj::Kind::Dict ||
                             !args[6].o->entries.empty())) {
      fail("tensor metadata is not supported");
    }
    const Extra& st = *storage.o->x;
    // The last element the view reaches; an empty view reaches none.
    bool empty = false;
    // Grows to offset + sum of (size - 1) x stride. With size (2, 3), stride (3, 1) and offset 4
    // it ends at 4 + 3 + 2 = 9, so the storage needs at least 10 elements.
    std::int64_t last = offset.asInt();
    bool overflow = false;
    for (std::size_t i = 0; i < size.size(); ++i) {
      if (size[i] == 0) empty = true;
      std::int64_t step;
      // A dimension of size 0 adds no step. An overflow is collected and judged after the loop, as
      // it does not matter for an empty view.
      overflow |= __builtin_mul_overflow(size[i] == 0 ? 0 : size[i] - 1, stride[i], &step);
      overflow |= __builtin_add_overflow(last, step, &last);
    }
    // An empty view reads nothing, so it may start right at the end of the storage. Any other must
    // have its last element inside.
    const bool fits = empty ? offset.asInt() <= st.numel : !overflow && last < st.numel;
    if (!fits) {
      std::vector<Value> sz(size.begin(), size.end()), sd(stride.begin(), stride.end());
      fail("tensor of size " + pyRepr(Value::tuple(std::move(sz))) + " and stride " +
           pyRepr(Value::tuple(std::move(sd))) + " at offset " + std::to_string(offset.asInt()) +
           " does not fit its storage '" + st.key + "' of " + std::to_string(st.numel) +
           " elements");
    }
    Obj* t = make(Obj::Kind::Tensor, true);
    // A reference to the storage, not a copy of it, so tensors over one storage stay connected.
    t->x->storage = storage.o;
    t->x->offset = offset.asInt();
    t->x->shape = std::move(size);
    t->x->stride = std::move(stride);
    t->x->requires_grad = requires_grad;
    return Item{Value(), t};
  }

  // _rebuild_parameter(data, requires_grad, backward_hooks).
  Item rebuildParameter(const std::vector<Item>& args) {
    const Item& data = args[0];
    if (!data.o || data.o->kind != Obj::Kind::Tensor) {
      fail("a parameter must be rebuilt from a tensor, not " + itemTypeName(data));
    }
    const bool requires_grad = plain(args[1], Value::Kind::Bool, "requires_grad").asBool();
    requireNoHooks(args[2]);
    // A new node instead of a change to `data`, which the memo may still refer to as an ordinary
    // tensor.
    Obj* t = make(Obj::Kind::Tensor, true);
    const Extra& d = *data.o->x;
    t->x->storage = d.storage;
    t->x->offset = d.offset;
    t->x->shape = d.shape;
    t->x->stride = d.stride;
    t->x->requires_grad = requires_grad;
    t->x->parameter = true;
    return Item{Value(), t};
  }

  static Value tensorRecord(const Extra& t) {
    const Extra& st = *t.storage->x;
    // These names and kinds are what WeightsWriter fetches through field(), so a loaded tensor
    // record can be written again. A field renamed here must be renamed there.
    ValueDict state;
    state.set("storage", st.raw);
    state.set("storage_key", st.key);
    state.set("storage_type", st.storage_type);
    state.set("location", st.location);
    state.set("offset", t.offset);
    state.set("size", Value::tuple(std::vector<Value>(t.shape.begin(), t.shape.end())));
    state.set("stride", Value::tuple(std::vector<Value>(t.stride.begin(), t.stride.end())));
    state.set("requires_grad", t.requires_grad);
    state.set("parameter", t.parameter);
    return Value::record(tensorClass(), std::move(state));
  }

  // What plain Python containers and byte strings are rebuilt through.
  static bool plainGlobal(Global g) {
    switch (g) {
      case Global::OrderedDict:
      case Global::Set:
      case Global::FrozenSet:
      case Global::Bytes:
      case Global::ByteArray:
      case Global::CodecsEncode:
        return true;
      default:
        return false;
    }
  }

  static bool isGlobal(const Item& it, Global g) {
    // The kind is tested first: only then is `x` sure to exist and its `global` to mean anything.
    return it.o && it.o->kind == Obj::Kind::GlobalRef && it.o->x->global == g;
  }
  static const std::vector<Item>& tupleItems(const Item& it, const char* what) {
    if (!it.o || it.o->kind != Obj::Kind::Tuple) {
      fail(std::string(what) + " must be a tuple, not " + itemTypeName(it));
    }
    return it.o->items;
  }
  static const Value& plain(const Item& it, Value::Kind kind, const char* what) {
    // Accepts finished values only. Containers, arrays and globals are still objects here and fail
    // with their type name.
    if (it.o || it.v.kind() != kind) {
      fail(std::string(what) + " has the wrong type: " + itemTypeName(it));
    }
    return it.v;
  }
  static const Extra& dtypeOf(const Item& it) {
    if (!it.o || it.o->kind != Obj::Kind::DTypeObj) {
      fail("expected a numpy dtype, got " + itemTypeName(it));
    }
    return *it.o->x;
  }
  static std::vector<std::int64_t> shapeOf(const Item& it) {
    const auto& dims = tupleItems(it, "array shape");
    if (dims.size() > static_cast<std::size_t>(kMaxDims)) {
      fail("array has more than 32 dimensions");
    }
    std::vector<std::int64_t> shape;
    for (const auto& d : dims) {
      if (d.o || !d.v.isInt() || d.v.isBigInt() || d.v.asInt() < 0) {
        fail("array shape must hold non-negative ints");
      }
      shape.push_back(d.v.asInt());
    }
    return shape;
  }
  static void fillArray(Extra& a, const Extra& dtype, std::vector<std::int64_t> shape, bool fortran,
                        const Item& raw) {
    if (raw.o || !raw.v.isBytes()) {
      fail("numpy array data must be bytes, not " + itemTypeName(raw));
    }
    std::size_t n = 0;
    if (!detail::arrayByteSize(dtype.dtype, shape, n)) fail("array is too big");
    // The size must match exactly in both directions: int16 with shape (2, 3) needs 12 bytes, no
    // fewer and no more.
    if (n != raw.v.asBytes().size()) fail("buffer size does not match array size");
    a.dtype = dtype.dtype;
    // The identity of the dtype object is passed on, so arrays that shared a dtype in this stream
    // share it again when they are dumped.
    a.dtype_object = dtype.dtype_object;
    a.swapped = dtype.swapped;
    a.shape = std::move(shape);
    a.fortran = fortran;
    // Only referenced here. The bytes are turned into an array by makeArray during conversion.
    a.raw = raw.v;
    a.built = true;
  }

  Item reduce(const Item& callable, const Item& args_item) {
    // The callable must be a name that global() already accepted; nothing else in the graph can be
    // called.
    if (!callable.o || callable.o->kind != Obj::Kind::GlobalRef) {
      fail("'" + itemTypeName(callable) + "' object is not callable");
    }
    const Extra& g = *callable.o->x;
    const auto& args = tupleItems(args_item, "REDUCE arguments");
    // Both bounds are inclusive.
    auto arity = [&](std::size_t lo, std::size_t hi) {
      if (args.size() < lo || args.size() > hi) {
        fail("wrong number of arguments for " + g.qualified);
      }
    };
    switch (g.global) {
      case Global::Reconstruct:
        arity(3, 3);
        if (!isGlobal(args[0], Global::NDArrayType)) {
          fail("only numpy.ndarray can be reconstructed, not " + itemTypeName(args[0]));
        }
        // The array is still empty: its shape, type and data arrive with BUILD, and the other two
        // arguments are not used.
        return Item{Value(), make(Obj::Kind::Array, true)};
      case Global::DTypeType: {
        arity(1, 3);
        std::string code = plain(args[0], Value::Kind::Str, "dtype code").asStr();
        bool big = false;
        // The byte order is split from the code: ">f4" gives `big` and "f4". A code without a
        // prefix is taken as it is.
        if (!code.empty() && std::string_view("<>|=").find(code[0]) != std::string_view::npos) {
          big = code[0] == '>';
          code.erase(0, 1);
        }
        DType dtype;
        if (!dtypeFromCode(code, dtype)) fail("unsupported numpy dtype '" + code + "'");
        Obj* d = make(Obj::Kind::DTypeObj, true);
        d->x->dtype = dtype;
        // Its content is irrelevant: a fresh allocation gives this dtype an address of its own,
        // which serves as its identity.
        d->x->dtype_object = std::make_shared<const char>('\0');
        d->x->swapped = big && dtypeItemSize(dtype) > 1;
        return Item{Value(), d};
      }
      case Global::Scalar: {
        arity(2, 2);
        const Extra& d = dtypeOf(args[0]);
        std::string bytes = plain(args[1], Value::Kind::Bytes, "numpy scalar data").asBytes();
        if (bytes.size() != dtypeItemSize(d.dtype)) fail("numpy scalar data has the wrong size");
        // The data is exactly one element, so reversing all of it is the byte swap.
        if (d.swapped) std::reverse(bytes.begin(), bytes.end());
        return Item{Value(NDArray::scalar(d.dtype, bytes.data())), nullptr};
      }
      case Global::FromBuffer: {
        arity(4, 4);
        const Extra& d = dtypeOf(args[1]);
        const std::string& order = plain(args[3], Value::Kind::Str, "array order").asStr();
        if (order != "C" && order != "F") fail("array order must be 'C' or 'F'");
        Obj* a = make(Obj::Kind::Array, true);
        fillArray(*a->x, d, shapeOf(args[2]), order == "F", args[0]);
        return Item{Value(), a};
      }
      case Global::OrderedDict: {
        arity(0, 1);
        // Outside the weights profile an OrderedDict becomes a plain dict with no room for state,
        // and build relies on that difference.
        Obj* d = make(Obj::Kind::Dict, profile_ == Profile::Weights);
        if (!args.empty()) {
          for (const auto& pair : sequence(args[0])) {
            const auto& kv = sequence(pair);
            if (kv.size() != 2) fail("OrderedDict items must be pairs");
            d->entries.emplace_back(kv[0], kv[1]);
          }
        }
        return Item{Value(), d};
      }
      case Global::Set:
      case Global::FrozenSet: {
        arity(0, 1);
        Obj* s = make(g.global == Global::Set ? Obj::Kind::Set : Obj::Kind::FrozenSet);
        if (!args.empty()) s->items = sequence(args[0]);
        return Item{Value(), s};
      }
      case Global::Bytes:
        arity(0, 0);
        return Item{Value::bytes(""), nullptr};
      case Global::ByteArray:
        arity(0, 2);
        if (args.empty()) return Item{Value::bytes(""), nullptr};
        if (args.size() == 1) {
          return Item{plain(args[0], Value::Kind::Bytes, "bytearray data"), nullptr};
        }
        return Item{latin1(args), nullptr};
      case Global::CodecsEncode:
        arity(2, 2);
        return Item{latin1(args), nullptr};
      case Global::GetAttr: {
        arity(2, 2);
        // getattr reaches registered enumerations only, and it searches their member table, so no
        // other attribute can be named.
        if (!isGlobal(args[0], Global::KitEnum)) fail("getattr is allowed on enumerations only");
        const ClassInfo& info = *args[0].o->x->info;
        const std::string& name = plain(args[1], Value::Kind::Str, "member name").asStr();
        for (const auto& m : info.members) {
          if (m.first == name) return Item{Value::enumMember(info.cls, m.first, m.second), nullptr};
        }
        fail("type object '" + info.cls.name + "' has no attribute '" + name + "'");
      }
      case Global::KitEnum: {
        arity(1, 1);
        // Members are found by comparing finished values, so a value that is still an object, even
        // a tuple, is refused.
        if (args[0].o) fail(g.qualified + " value must be plain data");
        const ClassInfo& info = *g.info;
        const auto* m = findMember(info, args[0].v);
        if (!m) fail(pyRepr(args[0].v) + " is not a valid " + info.cls.name);
        return Item{Value::enumMember(info.cls, m->first, m->second), nullptr};
      }
      case Global::RebuildTensor:
        arity(6, 7);
        return rebuildTensor(args);
      case Global::RebuildParameter:
        arity(3, 3);
        return rebuildParameter(args);
      default:
        // Accepted names that are not callable end here, such as numpy.ndarray, a record class or
        // a storage type.
        fail("calling '" + g.qualified + "' is not allowed");
    }
  }

  static std::vector<Item> sequence(const Item& it) {
    if (!it.o || (it.o->kind != Obj::Kind::List && it.o->kind != Obj::Kind::Tuple &&
                  it.o->kind != Obj::Kind::Set && it.o->kind != Obj::Kind::FrozenSet)) {
      fail("expected a sequence, got " + itemTypeName(it));
    }
    // Returned as a copy, so the new container does not change when the source gets more items
    // later.
    return it.o->items;
  }

  // _codecs.encode(text, "latin1") and bytearray(text, "latin-1"): how
  // protocol 2 carries byte strings.
  static Value latin1(const std::vector<Item>& args) {
    const std::string& s = plain(args[0], Value::Kind::Str, "encoded text").asStr();
    const std::string& enc = plain(args[1], Value::Kind::Str, "encoding").asStr();
    if (enc != "latin1" && enc != "latin-1" && enc != "iso-8859-1") {
      fail("unsupported encoding '" + enc + "'");
    }
    std::string out;
    std::size_t pos = 0;
    char32_t cp;
    while (pos < s.size()) {
      // Each character becomes one byte: U+00E9 takes two bytes in the text and leaves the single
      // byte e9. decodeUtf8 moves `pos` on, which ends the loop.
      if (!detail::decodeUtf8(s, pos, cp, true) || cp > 0xff) {
        fail("'latin-1' codec can't encode a character beyond U+00FF");
      }
      out += static_cast<char>(cp);
    }
    return Value::bytes(std::move(out));
  }

  Obj* newObject(const Item& cls, const Item& args, const Item* kwargs) {
    if (!isGlobal(cls, Global::KitRecord)) {
      fail("creating '" + itemTypeName(cls) + "' objects is not allowed");
    }
    if (!tupleItems(args, "NEWOBJ arguments").empty()) {
      fail("records are created without arguments");
    }
    if (kwargs &&
        (!kwargs->o || kwargs->o->kind != Obj::Kind::Dict || !kwargs->o->entries.empty())) {
      fail("records are created without keyword arguments");
    }
    Obj* r = make(Obj::Kind::Record, true);
    // The record starts without attributes. Its entries come with BUILD, or not at all for an
    // empty state.
    r->x->info = cls.o->x->info;
    return r;
  }

  static void build(Item& target, const Item& state) {
    if (!target.o) fail("'" + itemTypeName(target) + "' object has no state to set");
    Obj& t = *target.o;
    switch (t.kind) {
      case Obj::Kind::Dict: {
        // The tensor library's state dicts carry their modules' versions in
        // the OrderedDict's _metadata attribute; nothing else may be set.
        if (!t.x) fail("'dict' object has no state to set");
        if (!state.o || state.o->kind != Obj::Kind::Dict) fail("OrderedDict state must be a dict");
        for (const auto& [k, v] : state.o->entries) {
          if (k.o || !k.v.isStr() || k.v.asStr() != "_metadata") {
            fail("OrderedDict state may only set _metadata");
          }
          t.x->metadata = v;
        }
        return;
      }
      case Obj::Kind::Record: {
        // Python updates the instance's __dict__: entries are appended and
        // repeated names resolved when the record is made.
        auto addAll = [&](const Item& d) {
          // None stands for no state, which matters in the pair form, where one half can be
          // missing.
          if (!d.o && d.v.isNone()) return;
          if (!d.o || d.o->kind != Obj::Kind::Dict) fail("record state must be a dict");
          for (const auto& [k, v] : d.o->entries) {
            if (k.o || !k.v.isStr()) fail("attribute name must be string");
            // Python interns the names of an instance's attributes: equal
            // names are one object, as literals are.
            t.entries.emplace_back(Item{Value(k.v.asStr())}, v);
          }
        };
        if (state.o && state.o->kind == Obj::Kind::Tuple && state.o->items.size() == 2) {
          addAll(state.o->items[0]);  // (__dict__ state, __slots__ state)
          addAll(state.o->items[1]);
        } else {
          addAll(state);
        }
        return;
      }
      case Obj::Kind::Array: {
        // A second state would replace data that `done` or the shape checks already stand for.
        if (t.x->built) fail("numpy array state was set twice");
        const auto& s = tupleItems(state, "numpy array state");
        if (s.size() != 4 && s.size() != 5) fail("numpy array state has the wrong length");
        // The offset of the shape: 0 for four items, 1 when five items start with the version
        // number.
        const std::size_t o = s.size() - 4;  // a leading version number is optional
        const Extra& d = dtypeOf(s[o + 1]);
        bool fortran = plain(s[o + 2], Value::Kind::Bool, "fortran flag").asBool();
        // Arrays of Python objects carry a list instead of bytes, and a list is still an object
        // here.
        if (s[o + 3].o) fail("numpy arrays of Python objects are not supported");
        fillArray(*t.x, d, shapeOf(s[o]), fortran, s[o + 3]);
        return;
      }
      case Obj::Kind::DTypeObj: {
        const auto& s = tupleItems(state, "numpy dtype state");
        if (s.size() < 8 || s.size() > 9) fail("numpy dtype state has the wrong length");
        const std::string& order = plain(s[1], Value::Kind::Str, "byte order").asStr();
        if (order != "<" && order != ">" && order != "|" && order != "=") {
          fail("numpy dtype byte order must be one of <, >, |, =");
        }
        for (int i = 2; i <= 4; ++i) {
          if (s[i].o || !s[i].v.isNone()) fail("structured numpy dtypes are not supported");
        }
        // Replaces what the type code said. fillArray copies the flag, so this counts for the
        // arrays built after it.
        t.x->swapped = order == ">" && dtypeItemSize(t.x->dtype) > 1;
        return;
      }
      default:
        fail("'" + kindName(t) + "' object has no state to set");
    }
  }

  // ---- from the object graph to a Value
  void spend(std::size_t n) {
    // Paid before anything is allocated. A shared container is expanded again at each reference:
    // 30 lists that each hold the previous one twice take a few hundred bytes but would grow to
    // about 2^30 items.
    if (n > budget_) fail("pickle data shares containers beyond the expansion limit");
    budget_ -= n;
  }

  Value convert(const Item& it, std::size_t depth) {
    if (!it.o) return it.v;
    Obj& o = *it.o;
    // The root is at depth 0, so at most max_depth objects can lie on one path. This also bounds
    // the recursion of this function.
    if (depth >= limits_.max_depth) {
      fail("pickle data nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    }
    if (o.converting) fail("recursive structures are not supported");
    o.converting = true;
    Value v = convertObj(o, depth + 1);
    // Cleared on the way out, because meeting the same object again on another path is sharing,
    // not recursion.
    o.converting = false;
    return v;
  }

  std::vector<Value> convertItems(const std::vector<Item>& items, std::size_t depth) {
    spend(items.size());
    std::vector<Value> out;
    out.reserve(items.size());
    for (const auto& it : items) out.push_back(convert(it, depth));
    return out;
  }

  ValueDict convertEntries(const std::vector<std::pair<Item, Item>>& entries, std::size_t depth) {
    // A pair costs two, one for the key and one for the value.
    spend(2 * entries.size());
    ValueDict d;
    for (const auto& [k, v] : entries) {
      Value key = convert(k, depth);
      // Checked on the converted key: whether a tuple can be hashed depends on what is inside it.
      if (!key.hashable()) fail("unhashable type: '" + key.typeName() + "'");
      d.set(std::move(key), convert(v, depth));
    }
    return d;
  }

  Value convertObj(Obj& o, std::size_t depth) {
    switch (o.kind) {
      case Obj::Kind::List:
        return Value::list(convertItems(o.items, depth));
      case Obj::Kind::Tuple:
        return Value::tuple(convertItems(o.items, depth));
      case Obj::Kind::Dict:
        return Value::dict(convertEntries(o.entries, depth));
      case Obj::Kind::Set:
      case Obj::Kind::FrozenSet: {
        auto items = convertItems(o.items, depth);
        for (const auto& item : items) {
          if (!item.hashable()) fail("unhashable type: '" + item.typeName() + "'");
        }
        return o.kind == Obj::Kind::Set ? Value::set(std::move(items))
                                        : Value::frozenset(std::move(items));
      }
      case Obj::Kind::Record:
        return Value::record(o.x->info->cls, convertEntries(o.entries, depth));
      case Obj::Kind::Array:
        if (!o.x->built) fail("numpy array without its state");
        // Built once and kept: makeArray takes the raw bytes out of the object, so a second call
        // would find none.
        if (!o.x->done) o.x->done = Value(makeArray(*o.x));
        return *o.x->done;
      case Obj::Kind::Tensor:
        return tensorRecord(*o.x);
      case Obj::Kind::DTypeObj:
      case Obj::Kind::GlobalRef:
      case Obj::Kind::Storage:
        break;
    }
    fail("'" + kindName(o) + "' is not data");
  }

  static NDArray makeArray(Extra& a) {
    std::shared_ptr<const std::string> bytes = a.raw.sharedBytes();
    // Drops the object's own reference to the bytes before the array takes them over.
    a.raw = Value();
    if (!a.fortran) {
      // The array takes over the bytes read from the stream, without a copy.
      // Like numpy, it shares them with the byte string they came in, which
      // nothing but a crafted stream refers to again.
      auto owner = std::const_pointer_cast<std::string>(bytes);
      NDArray out(a.dtype, a.shape, owner, owner->data());
      if (a.swapped) detail::swapElementBytes(out.data(), out.nbytes(), out.itemsize());
      out.setDtypeObject(a.dtype_object);
      return out;
    }
    // Fortran data has to be rearranged, so this path makes a new array, and the byte swap below
    // works on that copy.
    NDArray out = detail::fortranToC(a.dtype, a.shape,
                                     reinterpret_cast<const std::uint8_t*>(bytes->data()));
    if (a.swapped) detail::swapElementBytes(out.data(), out.nbytes(), out.itemsize());
    out.setDtypeObject(a.dtype_object);
    return out;
  }

  // A view of the caller's buffer, which must outlive the reader.
  std::string_view data_;
  std::size_t pos_ = 0;
  LoadLimits limits_;
  std::shared_ptr<const Registry> registry_;
  std::deque<Obj> arena_;  // owns every object built; edges are plain pointers
  std::vector<Item> stack_;
  // Positions in stack_, one for each open MARK, never decreasing.
  std::vector<std::size_t> marks_;
  std::vector<std::optional<Item>> memo_;
  // What is left for spend; set anew before each conversion.
  std::size_t budget_ = 0;
  Profile profile_ = Profile::Data;
  const StorageResolver* resolve_ = nullptr;
  std::map<std::string, Obj*> storages_;  // by key
};

// Plain data as CPython's pickler writes it (None, bools, numbers, text,
// bytes, lists, tuples and dicts) built where it stays: each container is
// filled on the stack and moved into its parent, with no object graph and
// no conversion pass. Only shared leaves (text, bytes, numbers) are read
// back from the memo. Anything else (a global, a shared container, a key
// that is not hashable, nesting past the limit, any fault) is left to the
// full reader, which starts again from the first byte: results and errors
// are always the full reader's own.
class PlainReader {
 public:
  // The members refer to buffers that belong to the thread, and the constructor does not clear
  // them, so only one PlainReader may exist on a thread at a time. loads keeps to this: its
  // temporary is gone before the full reader starts.
  PlainReader(std::string_view data, std::size_t max_depth)
      : data_(data), max_depth_(max_depth), scratch_(scratch()),
        stack_(scratch_.stack), marks_(scratch_.marks), memo_(scratch_.memo), leaves_(scratch_.leaves) {}
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;
  // The thread's buffers are left empty, their room kept unless a large
  // stream made it large.
  ~PlainReader() {
    // Clearing also releases the values a refused stream left behind, so they do not live on in
    // the thread's buffers.
    stack_.clear();
    marks_.clear();
    memo_.clear();
    leaves_.clear();
    if (memo_.capacity() > kKeptRoom || stack_.capacity() > kKeptRoom || leaves_.capacity() > kKeptRoom) {
      scratch_ = Scratch{};
    }
  }

  // The value, or nothing when the full reader must decide.
  std::optional<Value> run() {
    while (pos_ < data_.size()) {
      const auto op = static_cast<unsigned char>(data_[pos_++]);
      if (op == STOP) {
        // The result must lie above the last open mark; otherwise the full reader reports the
        // underflow.
        if (stack_.size() <= fence()) return std::nullopt;
        return std::move(stack_.back().v);
      }
      if (!step(op)) return std::nullopt;
    }
    // The bytes ended without STOP. The full reader finds the same and words the error.
    return std::nullopt;
  }

 private:
  struct Slot {
    // Built in place: a leaf's value is never moved on its way in.
    template <typename... Args>
    explicit Slot(std::size_t levels, Args&&... args) : v(std::forward<Args>(args)...), depth(levels) {}
    // A new container, built where it stays.
    template <typename Make>
    Slot(std::in_place_t, Make make) : v(make()), depth(1) {}
    Value v;
    // Counted upwards as containers are nested, unlike in Reader, where depth is counted from the
    // root down.
    std::size_t depth;  // container levels in v: 0 for a leaf
  };
  enum class Memo : std::uint8_t { None, Leaf, Container };
  // A leaf is kept (in `leaves`) to be read back; of a container only that
  // it was one, which sends its reference to the full reader.
  struct MemoEntry {
    Memo kind = Memo::None;
    std::size_t leaf = 0;
  };
  // Each call's stack, marks and memo reuse the room the thread's previous
  // call grew, so a small stream allocates only its own values.
  struct Scratch {
    std::vector<Slot> stack;
    std::vector<std::size_t> marks;
    std::vector<MemoEntry> memo;
    std::vector<Value> leaves;
  };
  static constexpr std::size_t kKeptRoom = 4096;
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  bool have(std::size_t n) const { return n <= data_.size() - pos_; }
  std::uint64_t uint(int width) {
    std::uint64_t v = 0;
    // Reads without a check: the caller must have asked have() first.
    for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  // A length field and the bytes it counts, when both are there.
  bool counted(int width, std::string_view& out) {
    if (!have(static_cast<std::size_t>(width))) return false;
    const std::uint64_t n = uint(width);
    // pos_ has already moved past the length field, so this compares with what follows it.
    if (n > data_.size() - pos_) return false;
    out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  template <typename... Args>
  void push(Args&&... args) {
    stack_.emplace_back(0, std::forward<Args>(args)...);
  }
  // The items above the last mark become `items` (reserved to their count),
  // their depth the deepest of them.
  bool takeMarked(std::vector<Value>& items, std::size_t& depth) {
    if (marks_.empty()) return false;
    const std::size_t m = marks_.back();
    marks_.pop_back();
    // The room is the number of marked items, so the loop below does not reallocate.
    items.reserve(items.size() + (stack_.size() - m));
    // `items` is never the stack's: its end and size hold still.
    Slot* const first = stack_.data() + m;
    Slot* const last = stack_.data() + stack_.size();
    for (Slot* s = first; s != last; ++s) {
      depth = std::max(depth, s->depth);
      items.push_back(std::move(s->v));
    }
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    return true;
  }
  template <typename Make>
  bool pushEmpty(Make make) {
    // Even an empty container is one level, so a limit of 0 leaves it to the full reader.
    if (max_depth_ < 1) return false;
    stack_.emplace_back(std::in_place, make);
    return true;
  }
  // A new container of `depth` levels, refused past the limit.
  bool pushContainer(Value v, std::size_t depth) {
    if (depth > max_depth_) return false;
    stack_.emplace_back(depth, std::move(v));
    return true;
  }
  // The operand bytes of a number's opcode (None and bools count), or none
  // for any other opcode.
  static constexpr std::size_t kNotANumber = ~std::size_t{0};
  [[gnu::always_inline]] static std::size_t numberWidth(unsigned char op) {
    switch (op) {
      case NONE:
      case NEWTRUE:
      case NEWFALSE:
        return 0;
      case BININT1:
        return 1;
      case BININT2:
        return 2;
      case BININT:
        return 4;
      case BINFLOAT:
        return 8;
      default:
        return kNotANumber;
    }
  }
  // The number of `op`, whose operand is known to be there.
  [[gnu::always_inline]] Value number(unsigned char op) {
    switch (op) {
      case NEWTRUE:
      case NEWFALSE:
        return Value(op == NEWTRUE);
      case BININT1:
        return Value(static_cast<int>(uint(1)));
      case BININT2:
        return Value(static_cast<int>(uint(2)));
      case BININT:
        return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(uint(4))));
      case BINFLOAT: {
        std::uint64_t bits;  // big-endian on the wire
        // Copied instead of read through a pointer, because the operand may start at any address.
        std::memcpy(&bits, data_.data() + pos_, 8);
        pos_ += 8;
        return Value(std::bit_cast<double>(__builtin_bswap64(bits)));
      }
      default:
        return Value();
    }
  }
  // At a MARK over a list: a run of numbers closed by APPENDS (how the
  // pickler batches a list of numbers, a point or a row of factors) goes
  // straight into the list, its room reserved from the run's length, with
  // nothing on the stack. Any other run is left to the opcodes one by one,
  // the mark not yet taken.
  bool appendNumbers() {
    // The new mark is not recorded yet, so fence() still belongs to the enclosing construction and
    // the list must lie above it.
    if (stack_.size() <= fence() || stack_.back().v.kind() != Value::Kind::List) return false;
    std::size_t n = 0;
    std::size_t p = pos_;
    while (true) {
      if (p >= data_.size()) return false;
      const auto op = static_cast<unsigned char>(data_[p]);
      if (op == APPENDS) break;
      const std::size_t width = numberWidth(op);
      // The opcode and its operand must both fit. With two bytes left, a BININT1 with its one
      // operand byte passes, and a BININT2 does not.
      if (width == kNotANumber || width >= data_.size() - p) return false;
      p += 1 + width;
      ++n;
    }
    // From here on nothing can fail: the first pass measured the run without moving pos_. Numbers
    // add no level, so the list's depth stays as it is.
    std::vector<Value>& items = stack_.back().v.listItems();
    items.reserve(items.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto op = static_cast<unsigned char>(data_[pos_++]);
      items.push_back(number(op));
    }
    ++pos_;  // the APPENDS
    return true;
  }
  bool memoPut(std::uint64_t index) {
    // The same bound as in Reader's put: an index cannot exceed the number of bytes in the stream.
    if (stack_.size() <= fence() || index >= data_.size()) return false;
    const Slot& top = stack_.back();
    const Value::Kind k = top.v.kind();
    // Lists, tuples and dicts are the only containers this reader builds.
    const bool leaf = k != Value::Kind::List && k != Value::Kind::Tuple && k != Value::Kind::Dict;
    MemoEntry e{Memo::Container, 0};
    if (leaf) {
      // A slot put again leaves its old leaf behind: no more leaves than puts.
      e = {Memo::Leaf, leaves_.size()};
      leaves_.push_back(top.v);
    }
    // Writers number densely: the next index is the common case.
    if (index == memo_.size()) {
      memo_.push_back(e);
    } else {
      if (index > memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1);
      memo_[static_cast<std::size_t>(index)] = e;
    }
    return true;
  }
  bool memoGet(std::uint64_t index) {
    // A container was moved into its parent and cannot be shared any more, so a reference to one
    // sends the stream to the full reader.
    if (index >= memo_.size() || memo_[static_cast<std::size_t>(index)].kind != Memo::Leaf) return false;
    push(leaves_[memo_[static_cast<std::size_t>(index)].leaf]);
    return true;
  }
  // Pairs above the last mark stored into the dict below them.
  bool setItems() {
    if (marks_.empty()) return false;
    const std::size_t m = marks_.back();
    // The dict must sit directly below the mark and above the one before it, with an even number
    // of items on top. With marks at 2 and 5 the dict is at 4, and 4 is not below the outer mark
    // at 2.
    if (m == 0 || m <= (marks_.size() > 1 ? marks_[marks_.size() - 2] : 0) || (stack_.size() - m) % 2) {
      return false;
    }
    Slot& target = stack_[m - 1];
    if (target.v.kind() != Value::Kind::Dict) return false;
    ValueDict& d = target.v.asDict();
    d.reserve(d.size() + (stack_.size() - m) / 2);
    for (std::size_t i = m; i < stack_.size(); i += 2) {
      // Leaving in the middle is allowed, as the half-filled dict is discarded together with the
      // whole attempt.
      if (!stack_[i].v.hashable()) return false;
      // A container in a key counts as well as one in a value.
      target.depth = std::max(target.depth, std::max(stack_[i].depth, stack_[i + 1].depth) + 1);
      d.set(std::move(stack_[i].v), std::move(stack_[i + 1].v));
    }
    marks_.pop_back();
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    return target.depth <= max_depth_;
  }

  bool step(unsigned char op) {
    switch (op) {
      case PROTO:
        return have(1) && static_cast<unsigned char>(data_[pos_++]) <= 5;
      case FRAME: {
        if (!have(8)) return false;
        return uint(8) <= data_.size() - pos_;
      }
      case MARK:
        // Tried first, so a run of plain numbers is consumed whole, up to and including its
        // APPENDS; otherwise the mark is recorded as usual.
        if (appendNumbers()) return true;
        marks_.push_back(stack_.size());
        return true;
      case NONE:
      case NEWTRUE:
      case NEWFALSE:
      case BININT:
      case BININT1:
      case BININT2:
      case BINFLOAT:
        if (!have(numberWidth(op))) return false;
        push(number(op));
        return true;
      case LONG1: {
        std::string_view b;
        if (!counted(1, b)) return false;
        push(Value::integerFromBytes(b));
        return true;
      }
      case SHORT_BINUNICODE:
      case BINUNICODE: {
        std::string_view b;
        if (!counted(op == SHORT_BINUNICODE ? 1 : 4, b) || !detail::isUtf8WithSurrogates(b)) return false;
        push(Value::ownText(b));
        return true;
      }
      case SHORT_BINBYTES:
      case BINBYTES: {
        std::string_view b;
        if (!counted(op == SHORT_BINBYTES ? 1 : 4, b)) return false;
        push(Value::ownBytes(std::string(b)));
        return true;
      }
      case EMPTY_LIST:
        return pushEmpty([] { return Value::list(); });
      case EMPTY_TUPLE:
        return pushEmpty([] { return Value::tuple(); });
      case EMPTY_DICT:
        return pushEmpty([] { return Value::dict(); });
      case TUPLE1:
      case TUPLE2:
      case TUPLE3: {
        const std::size_t n = op - TUPLE1 + 1u;
        if (stack_.size() < fence() + n) return false;
        // A mark is placed under the last n items, so the fixed sizes can use the same path as
        // TUPLE.
        marks_.push_back(stack_.size() - n);
        std::vector<Value> items;
        std::size_t depth = 0;
        takeMarked(items, depth);
        return pushContainer(Value::tuple(std::move(items)), depth + 1);
      }
      case TUPLE:
      case LIST: {
        std::vector<Value> items;
        std::size_t depth = 0;
        if (!takeMarked(items, depth)) return false;
        return pushContainer(op == TUPLE ? Value::tuple(std::move(items)) : Value::list(std::move(items)),
                             depth + 1);
      }
      case APPEND:
      case APPENDS: {
        if (op == APPEND) {
          if (stack_.size() < fence() + 2) return false;
          // A mark under the single item turns APPEND into an APPENDS of one.
          marks_.push_back(stack_.size() - 1);
        }
        if (marks_.empty()) return false;
        const std::size_t m = marks_.back();
        if (m == 0 || m <= (marks_.size() > 1 ? marks_[marks_.size() - 2] : 0)) return false;
        Slot& target = stack_[m - 1];
        if (target.v.kind() != Value::Kind::List) return false;
        std::size_t depth = 0;
        auto& items = target.v.listItems();
        // takeMarked erases only what lies above the list, so `target` and `items` stay valid.
        takeMarked(items, depth);
        // Depth follows the deepest item ever added: a list holding a list of numbers has depth 2.
        target.depth = std::max(target.depth, depth + 1);
        return target.depth <= max_depth_;
      }
      case SETITEM:
        // Dict, key and value must all lie above the last mark.
        if (stack_.size() < fence() + 3) return false;
        marks_.push_back(stack_.size() - 2);
        return setItems();
      case SETITEMS:
        return setItems();
      case MEMOIZE:
        return memoPut(memo_.size());
      case BINPUT:
        return have(1) && memoPut(uint(1));
      case LONG_BINPUT:
        return have(4) && memoPut(uint(4));
      case BINGET:
        return have(1) && memoGet(uint(1));
      case LONG_BINGET:
        return have(4) && memoGet(uint(4));
      default:
        // Globals, sets, the eight-byte lengths and unknown opcodes are all left to the full
        // reader.
        return false;
    }
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  Scratch& scratch_;
  std::vector<Slot>& stack_;
  std::vector<std::size_t>& marks_;
  std::vector<MemoEntry>& memo_;
  std::vector<Value>& leaves_;
};

}  // namespace

std::string dumps(const Value& value) {
  Writer w;
  w.begin(payloadEstimate(value));
  w.save(value);
  w.end();
  return std::move(w.out);
}

Value loads(std::string_view data, const LoadLimits& limits) {
  // The item budget is not needed on this path: containers are never shared here, so each value
  // costs at least one byte of the stream. A failed attempt is dropped and read again from the
  // start.
  if (std::optional<Value> plain = PlainReader(data, limits.max_depth).run()) return std::move(*plain);
  return Reader(data, limits).load();
}

const ClassName& tensorClass() {
  static const ClassName cls{"torch", "Tensor"};
  return cls;
}

namespace {
// Used in both directions, by storageDType and storageTypeName. Its order is also the order of the
// names in the message about supported elements.
constexpr std::pair<std::string_view, DType> kStorageTypes[] = {
    {"FloatStorage", DType::Float32}, {"DoubleStorage", DType::Float64},
    {"HalfStorage", DType::Float16},  {"LongStorage", DType::Int64},
    {"IntStorage", DType::Int32},     {"ShortStorage", DType::Int16},
    {"CharStorage", DType::Int8},     {"ByteStorage", DType::UInt8},
    {"BoolStorage", DType::Bool},
};
}  // namespace

namespace {

std::string storageElementName(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kOther[] = {
      {"BFloat16Storage", "bfloat16"},      {"ComplexFloatStorage", "complex64"},
      {"ComplexDoubleStorage", "complex128"}, {"ComplexHalfStorage", "complex32"},
      {"QInt8Storage", "qint8"},            {"QUInt8Storage", "quint8"},
      {"QInt32Storage", "qint32"},
  };
  for (const auto& [name, element] : kOther) {
    if (name == type) return std::string(element);
  }
  // Cuts the seven letters of "Storage", so a type missing from the table is still named by its
  // stem. The name must be at least that long.
  return std::string(type.substr(0, type.size() - 7));
}

std::string supportedStorageElements() {
  std::string out;
  for (const auto& [name, d] : kStorageTypes) {
    if (!out.empty()) out += ", ";
    out += dtypeName(d);
  }
  return out;
}

}  // namespace

bool storageDType(std::string_view type, DType& dtype) {
  // On failure `dtype` is left as it was, so callers must test the result first.
  for (const auto& [name, d] : kStorageTypes) {
    if (name == type) {
      dtype = d;
      return true;
    }
  }
  return false;
}

std::string storageTypeName(DType dtype) {
  for (const auto& [name, d] : kStorageTypes) {
    if (d == dtype) return std::string(name);
  }
  throw PicklingError(std::string("the tensor library has no storage of ") + dtypeName(dtype));
}

WeightsLoad loadWeights(std::string_view data, const StorageResolver& resolve,
                        const LoadLimits& limits) {
  return Reader(data, limits, resolve).loadWeights();
}

std::string dumpsWeights(const Value& state, const Value& metadata) {
  WeightsWriter w;
  w.run(state, metadata);
  return std::move(w.out);
}

void allowRecordClass(const ClassName& cls) {
  // Registering the same class again replaces its entry; loads already running keep the registry
  // they started with.
  registerClass(ClassInfo{ClassInfo::Kind::Record, cls, {}});
}

void allowEnumClass(const ClassName& cls, std::vector<std::pair<std::string, Value>> members) {
  registerClass(ClassInfo{ClassInfo::Kind::Enum, cls, std::move(members)});
}

Value enumMemberByValue(const ClassName& cls, const Value& value) {
  // Held until the function returns, because `m` below points into an entry of this registry.
  auto registry = registrySnapshot();
  auto it = registry->find({cls.module, cls.name});
  if (it == registry->end() || it->second->kind != ClassInfo::Kind::Enum) {
    throw std::invalid_argument(cls.qualified() + " is not a registered enumeration");
  }
  const auto* m = findMember(*it->second, value);
  if (!m) throw std::invalid_argument(pyRepr(value) + " is not a valid " + cls.name);
  return Value::enumMember(cls, m->first, m->second);
}

}  // namespace tavixsdk::utils::pickle
