#pragma once

// The pickle serialisation format, as the kit's Python peers and files use
// it: runtime files and model stores (inside the encrypted envelope), service
// arguments and results, the remote sensor's data maps.
//
// The writer produces protocol 4 exactly as CPython's C pickler does for the
// same values (frames, memo, batched items; numpy arrays in numpy's own
// form), so Python reads it and byte-for-byte comparisons hold. Where CPython
// shares an object it has seen before, so does the writer, by object as
// CPython does: text and byte strings the reader made (Value::ownText,
// Value::ownBytes) with their own copies only; other text, which stands for
// interned literals, with all equal text of that kind; '' and b'', single
// characters up to U+00FF and single bytes as CPython keeps one object for
// each; classes; numpy's dtype of a type, or the dtype object an array was
// read with. Re-writing what CPython wrote is what CPython writes of what it
// reads back. The reader interns the attribute names of records, as Python
// does.
//
// The reader takes protocols 2 to 5 and rebuilds data only. It never calls
// anything a stream names: every class or function must be on an allowlist
// (numpy array, dtype and scalar reconstruction under numpy 1.x and 2.x
// module names; OrderedDict; set, frozenset, bytes and bytearray
// constructors; the kit's records and enumerations registered below), and
// each of them is rebuilt as a Value. Every length, frame, memo index and
// nesting level is checked against the bytes left and sane limits before
// anything is allocated.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils::pickle {

/// A value the writer cannot express (a record whose attribute names are not
/// text).
class TAVIX_EXPORT PicklingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A stream that is not valid pickle data, is truncated, exceeds a limit, or
/// asks for anything outside the data-only allowlist.
class TAVIX_EXPORT UnpicklingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// pickle.dumps(value, protocol=4). Arrays are written C-ordered, in the
/// host's (little-endian) byte order, under numpy 1.x's module names, which
/// numpy 2.x reads as well. Records become their class with their attributes
/// as instance state; enumeration members are stored by value.
/// \throws PicklingError for a record attribute name that is not text.
TAVIX_EXPORT std::string dumps(const Value& value);

struct LoadLimits {
  /// Deepest nesting of containers accepted (CPython cannot write deeper).
  std::size_t max_depth = 1000;
  /// Shared references (one list referenced many times) are copied into the
  /// value; the copies may hold at most this many items per input byte, or
  /// min_items, whichever is larger.
  std::size_t items_per_byte = 4;
  std::size_t min_items = std::size_t{1} << 16;
  /// Rebuild plain values only (None, bool, int, float, str, bytes, list,
  /// tuple, dict, set, frozenset): numpy arrays, numpy scalars and the kit's
  /// records and enumerations are forbidden globals too.
  bool plain_data_only = false;
};

/// pickle.loads(data) restricted to data. numpy arrays come back C-ordered
/// in the host's byte order (Fortran-ordered and byte-swapped arrays are
/// converted); the array's element data is not copied again after it has
/// been read from `data`. OrderedDicts come back as dicts, bytearrays as
/// bytes.
/// \throws UnpicklingError (what() in CPython's wording where CPython has
/// one: "pickle data was truncated", "global 'os.system' is forbidden", …).
TAVIX_EXPORT Value loads(std::string_view data, const LoadLimits& limits = {});

/// Lets the reader rebuild instances of a kit record class, e.g.
/// {"tavixsdk.orvo.rectifyConfig", "RectifyConfig"}, as Record values.
/// Thread-safe; registering again is harmless.
TAVIX_EXPORT void allowRecordClass(const ClassName& cls);

/// Lets the reader rebuild members of a kit enumeration, stored by value (or
/// by name, as Python 3.11 writes them), as EnumMember values carrying the
/// member's name. `members` are (name, value) in declaration order. A later
/// registration of the same class replaces the members (SensorType is built
/// at run time). Thread-safe.
TAVIX_EXPORT void allowEnumClass(const ClassName& cls,
                                 std::vector<std::pair<std::string, Value>> members);

/// The enumeration member of a registered class with `value`.
/// \throws std::invalid_argument "5 is not a valid Color" when no member has
/// it, or when the class is not registered.
TAVIX_EXPORT Value enumMemberByValue(const ClassName& cls, const Value& value);

// ------------------------------------------------------------- weights profile
//
// What the tensor library's standard save writes into "data.pkl" of a weights
// file: protocol 2, an OrderedDict of names to tensors, each tensor rebuilt by
// torch._utils._rebuild_tensor_v2 (or _rebuild_parameter) over a storage that
// the stream names by a persistent id ('storage', torch.<Type>Storage, key,
// location, numel) and that the file holds beside the pickle. The weights
// profile reads exactly that and nothing else: its only globals are
// collections.OrderedDict, the two rebuild functions and the storage types
// (only inside persistent ids); numpy and the kit's classes are refused.

/// The class of the records that stand for tensors. Their state, in order:
/// "storage" (the whole storage: a 1-D array of its numel elements, shared
/// by every tensor on the same storage), "storage_key" (text), "storage_type"
/// (the type's name, e.g. "FloatStorage"), "location" (e.g. "cpu"), "offset",
/// "size" and "stride" (tuples of ints, in elements), "requires_grad" and
/// "parameter" (bools: a torch.nn.Parameter when true).
TAVIX_EXPORT const ClassName& tensorClass();

/// A storage a persistent id names.
struct StorageRef {
  std::string type;  // "FloatStorage"
  DType dtype;       // its element type
  std::string key;   // the name of its entry below "data/"
  std::string location;
  std::int64_t numel = 0;
};

/// Gives the elements of a storage: a 1-D array of exactly `numel` elements
/// of `dtype`. Called once per storage key; throws what the caller reports.
using StorageResolver = std::function<NDArray(const StorageRef&)>;

struct WeightsLoad {
  /// The pickled object, tensors as tensorClass() records; normally a dict
  /// of names to tensors.
  Value value;
  /// The "_metadata" attribute of the top-level OrderedDict (a dict of
  /// module prefixes to {'version': n}), or None.
  Value metadata;
};

/// Reads "data.pkl" of a weights file. Every tensor is checked against its
/// storage before anything refers to it: offset and the extent of size and
/// stride inside the storage's numel, non-negative strides; a storage key
/// named twice must name the same type and numel.
/// 	hrows UnpicklingError for anything outside the profile ("global
/// 'os.system' is forbidden") or a tensor that does not fit its storage;
/// errors of `resolve` pass unchanged.
TAVIX_EXPORT WeightsLoad loadWeights(std::string_view data, const StorageResolver& resolve,
                                     const LoadLimits& limits = {});

/// The storage type names of the weights profile and their element types:
/// "FloatStorage" float32, "DoubleStorage", "HalfStorage", "LongStorage",
/// "IntStorage", "ShortStorage", "CharStorage" (int8), "ByteStorage",
/// "BoolStorage". Returns false for other names.
TAVIX_EXPORT bool storageDType(std::string_view type, DType& dtype);
/// The storage type name of an element type.
/// 	hrows PicklingError for uint16, uint32 and uint64, which the tensor
/// library has no storage for.
TAVIX_EXPORT std::string storageTypeName(DType dtype);

/// "data.pkl" as the tensor library's standard save writes it, protocol 2,
/// byte for byte: `state` (a dict of text keys to tensorClass() records or
/// plain ints, floats, bools, None, text, lists and tuples) as an OrderedDict,
/// then, unless `metadata` is None, its "_metadata" OrderedDict (a dict of
/// prefixes to dicts). The records' "storage" arrays are not written (the
/// caller stores them under their keys); their numel is the array's size.
/// 	hrows PicklingError for a value the profile cannot hold.
TAVIX_EXPORT std::string dumpsWeights(const Value& state, const Value& metadata);

}  // namespace tavixsdk::utils::pickle
