#pragma once

// The pickle serialisation format, as the kit's Python peers and files use
// it: runtime files and model stores (inside the encrypted envelope), service
// arguments and results, the remote sensor's data maps.
//
// The writer produces protocol 4 exactly as CPython's C pickler does for the
// same values (frames, memo, batched items; numpy arrays in numpy's own
// form), so Python reads it and byte-for-byte comparisons hold. Where CPython
// shares an object it has seen before, the writer shares text that is equal
// (CPython interns most repeated text), single-byte byte strings, classes and
// numpy dtypes.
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

}  // namespace tavixsdk::utils::pickle
