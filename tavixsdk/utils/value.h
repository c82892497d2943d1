#pragma once

// The kit's dynamic value: "any value" as the kit's Python peers and files
// hold it (runtime files, service arguments and results, remote sensor data,
// calibration and parameter files, kwargs). It keeps apart what Python keeps
// apart: None, bool, int, float, str, bytes, list vs tuple, dict (insertion
// ordered, any hashable key), set and frozenset, dense n-d arrays (numpy
// arrays and numpy scalars), enumeration members and the kit's records.
//
// Copying a Value copies containers deeply (lists, tuples, dicts, sets,
// records). Text, byte strings and big integers are immutable and shared, so
// copying them is cheap. Arrays share their element data like cv::Mat does:
// a copied array aliases the same elements; NDArray::clone() copies them.
//
// Equality (operator==) and hashing follow Python: 1 == 1.0 == True, a list
// never equals a tuple, dicts and sets compare without regard to order, an
// enumeration member equals only itself. identical() is the strict form that
// round-trip tests need.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"

// Arrays convert to and from OpenCV matrices; the conversions are declared
// here and defined where OpenCV is included, so this header stays light.
namespace cv {
class Mat;
}

namespace tavixsdk::utils {

class Value;

/// A Python class by module path and qualified name, e.g.
/// {"tavixsdk.tavixInterface.sensorEnum", "OutputType"}.
struct TAVIX_EXPORT ClassName {
  std::string module;
  std::string name;
  /// "module.name".
  std::string qualified() const;
  friend bool operator==(const ClassName&, const ClassName&) = default;
};

/// numpy element types the kit exchanges.
enum class DType : std::uint8_t {
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float16,
  Float32,
  Float64,
};

/// Bytes per element.
TAVIX_EXPORT std::size_t dtypeItemSize(DType dtype);
/// numpy's name: "bool", "int8", "uint8", … "float64".
TAVIX_EXPORT const char* dtypeName(DType dtype);
/// The OpenCV depth (CV_8U …) holding the type, or -1 when OpenCV has none
/// (uint32, int64, uint64). Bool is held as CV_8U.
TAVIX_EXPORT int dtypeCvDepth(DType dtype);
/// numpy's type code: kind letter and item size ("b1", "u1", "i4", "f8").
TAVIX_EXPORT const char* dtypeCode(DType dtype);
/// The type of a numpy type code (without byte-order prefix); false when it
/// names none of the types above.
TAVIX_EXPORT bool dtypeFromCode(std::string_view code, DType& dtype);
TAVIX_EXPORT std::ostream& operator<<(std::ostream& os, DType dtype);

/// A dense, row-major (C order) n-dimensional array: element type, shape and
/// contiguous data. The data is shared between copies, as with cv::Mat.
///
/// Conversion to and from cv::Mat follows OpenCV's Python binding: an
/// H × W × C array with C ≤ CV_CN_MAX is a 2-D Mat with C channels, H × W is a
/// one-channel 2-D Mat, a 1-D array of n elements is an n × 1 Mat, other
/// shapes are n-dimensional Mats. Both directions share the data: no element
/// is copied unless the Mat is not continuous.
class TAVIX_EXPORT NDArray {
 public:
  /// An empty float64 array of shape (0,).
  NDArray();
  /// A zero-filled array.
  /// \throws std::invalid_argument for a negative dimension, more than 32
  /// dimensions, or a size that does not fit in memory addressing.
  NDArray(DType dtype, std::vector<std::int64_t> shape);
  /// An array over `data`, which `owner` keeps alive; nothing is copied.
  /// `data` must hold the whole array (product of shape × item size bytes).
  NDArray(DType dtype, std::vector<std::int64_t> shape, std::shared_ptr<void> owner, void* data);

  /// An array sharing a continuous Mat's data (a non-continuous Mat is
  /// copied first). Shape as described for the class.
  /// \throws std::invalid_argument for an empty Mat of unknown depth.
  static NDArray fromMat(const cv::Mat& mat);

  /// A numpy scalar (numpy.float64(1.5), numpy.int32(3) …): a 0-d array whose
  /// Python type is the element type, not ndarray. `bytes` holds one element.
  static NDArray scalar(DType dtype, const void* bytes);

  /// A Mat over the same data (see the class comment for the shape rules).
  /// \throws std::invalid_argument when OpenCV has no matching depth
  /// (uint32, int64, uint64) or the shape does not fit a Mat (more than 32
  /// dimensions, a dimension beyond INT_MAX).
  cv::Mat toMat() const;

  DType dtype() const { return dtype_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  /// Number of elements.
  std::size_t size() const;
  std::size_t itemsize() const { return dtypeItemSize(dtype_); }
  std::size_t nbytes() const { return size() * itemsize(); }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  /// The elements as T; the caller picks the T that matches dtype().
  template <typename T>
  const T* ptr() const {
    return reinterpret_cast<const T*>(data_);
  }
  template <typename T>
  T* ptr() {
    return reinterpret_cast<T*>(data_);
  }

  /// True for a numpy scalar (see scalar()).
  bool isScalar() const { return scalar_; }
  /// "ndarray", or for a numpy scalar numpy's type name ("float64", "bool_").
  std::string typeName() const;
  /// A deep copy with its own data.
  NDArray clone() const;

  /// The object that keeps the data alive (shared with copies and Mats).
  const std::shared_ptr<void>& owner() const { return owner_; }

  /// What tells the numpy dtype object of an array read from a pickle from
  /// other dtype objects of its type: arrays that shared one in the stream
  /// share it (the pickle writer then writes it once for them, apart from
  /// numpy's own dtype object of the type). Null for arrays made otherwise,
  /// whose dtype stands for numpy's own object.
  const std::shared_ptr<const void>& dtypeObject() const { return dtype_object_; }
  void setDtypeObject(std::shared_ptr<const void> object) { dtype_object_ = std::move(object); }

 private:
  std::shared_ptr<void> owner_;
  std::shared_ptr<const void> dtype_object_;
  std::uint8_t* data_ = nullptr;
  std::vector<std::int64_t> shape_;
  DType dtype_ = DType::Float64;
  bool scalar_ = false;
};

namespace detail {
/// A heap cell that copies its content when copied: lets Value hold
/// containers of itself while keeping value semantics.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct StrRef {
  std::shared_ptr<const std::string> s;
  // A str object of its own, as unpickling makes one; other text stands for
  // an interned literal (see Value::ownText).
  bool own = false;
};
struct BytesRef {
  std::shared_ptr<const std::string> s;
  bool own = false;  // as StrRef's
};
// An integer beyond int64, as Python's pickle holds it: minimal two's
// complement bytes, little-endian. Never holds a value that fits int64.
struct BigIntRef {
  std::shared_ptr<const std::string> le;
};
// A list's or tuple's items, held in the value itself: a list costs one
// allocation (its items), as a Python list costs CPython its item array.
struct ListData {
  std::vector<Value> items;
};
struct TupleData {
  std::vector<Value> items;
};
struct SetData;
struct FrozenSetData;
}  // namespace detail

class ValueDict;
class ValueSet;
struct EnumMember;
struct Record;

template <typename T>
concept ValueInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

class TAVIX_EXPORT Value {
 public:
  enum class Kind {
    None,
    Bool,
    Int,
    Float,
    Str,
    Bytes,
    List,
    Tuple,
    Dict,
    Set,
    FrozenSet,
    Array,
    Enum,
    Record,
  };

  /// None.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <ValueInteger T>
  Value(T i) : Value(fromIntegral(i)) {}
  Value(double d);
  Value(float f);
  /// Text, UTF-8.
  Value(const char* utf8);
  Value(std::string utf8);
  Value(std::string_view utf8);
  Value(NDArray array);
  /// An array sharing the Mat's data (NDArray::fromMat).
  Value(const cv::Mat& mat);
  // No other pointer may silently turn into a bool.
  template <typename T>
  Value(T*) = delete;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  /// Text that is a Python str object of its own, as unpickling makes one.
  /// It equals any text of the same characters, but the pickle writer shares
  /// it (writes a memo reference) only with copies of this same value, as
  /// CPython's pickler shares by identity. Text made any other way stands
  /// for an interned literal, which the writer shares with all equal text of
  /// that kind.
  static Value ownText(std::string_view utf8);
  /// A byte string.
  static Value bytes(std::string data);
  /// A byte string that is a Python bytes object of its own, as unpickling
  /// makes one: the pickle writer shares it with copies of this same value
  /// only, also when it is a single byte (a single byte made otherwise
  /// stands for CPython's one object of that byte).
  static Value ownBytes(std::string data);
  /// An integer from its decimal text ("-123", arbitrary size).
  /// \throws std::invalid_argument for text that is no integer, or beyond
  /// 4300 digits (Python's limit for integer text).
  static Value integer(std::string_view decimal);
  /// An integer from minimal-or-not two's complement little-endian bytes.
  static Value integerFromBytes(std::string_view twos_complement_le);
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items = {});
  static Value dict();
  /// A dict with the pairs in order; a repeated key keeps its first place and
  /// its last value.
  static Value dict(std::initializer_list<std::pair<Value, Value>> items);
  static Value dict(ValueDict d);
  /// A set of the items in order, duplicates dropped.
  /// \throws std::invalid_argument for an unhashable item.
  static Value set(std::vector<Value> items = {});
  static Value frozenset(std::vector<Value> items = {});
  static Value enumMember(ClassName cls, std::string name, Value value);
  static Value record(ClassName cls, ValueDict state);

  Kind kind() const {
    // Data's alternatives are the kinds in order, but for the two forms of
    // an int (std::int64_t and BigIntRef, third and fourth).
    const std::size_t i = data_.index();
    return static_cast<Kind>(i - (i >= 3 ? 1 : 0));
  }
  /// Python's type name: "NoneType", "bool", "int", "float", "str", "bytes",
  /// "list", "tuple", "dict", "set", "frozenset", "ndarray" (or a numpy
  /// scalar's type such as "float64"), or the class name of an enumeration
  /// member or record.
  std::string typeName() const;

  bool isNone() const { return kind() == Kind::None; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isStr() const { return kind() == Kind::Str; }
  bool isBytes() const { return kind() == Kind::Bytes; }
  bool isList() const { return kind() == Kind::List; }
  bool isTuple() const { return kind() == Kind::Tuple; }
  bool isDict() const { return kind() == Kind::Dict; }
  bool isSet() const { return kind() == Kind::Set; }
  bool isFrozenSet() const { return kind() == Kind::FrozenSet; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isEnum() const { return kind() == Kind::Enum; }
  bool isRecord() const { return kind() == Kind::Record; }
  /// An int beyond the int64 range.
  bool isBigInt() const;

  // Accessors fail with std::invalid_argument "expected <type>, got <type>"
  // when the value is of another kind.
  bool asBool() const;
  /// \throws std::out_of_range "int too large to convert to int64" for a
  /// big int.
  std::int64_t asInt() const;
  double asFloat() const;
  const std::string& asStr() const;
  /// What tells text made by ownText(), or a byte string made by
  /// ownBytes(), from others of the same content (the same for its copies);
  /// null for other text and byte strings and for other kinds.
  const void* ownObject() const;
  const std::string& asBytes() const;
  /// The immutable buffer behind a byte string, for zero-copy views of it
  /// (an array over received bytes). Its use count tells whether anything
  /// else still refers to it.
  std::shared_ptr<const std::string> sharedBytes() const;
  /// The minimal two's complement little-endian bytes of an int (also for
  /// one that fits int64).
  std::string intBytes() const;
  /// The decimal text of an int.
  /// \throws std::invalid_argument beyond 4300 digits.
  std::string intDecimal() const;
  /// Items of a list or tuple.
  const std::vector<Value>& items() const;
  /// Items of a list (tuples are immutable).
  std::vector<Value>& listItems();
  const ValueDict& asDict() const;
  ValueDict& asDict();
  /// Elements of a set or frozenset.
  const ValueSet& asSet() const;
  /// Elements of a set (frozensets are immutable).
  ValueSet& asMutableSet();
  const NDArray& asArray() const;
  NDArray& asArray();
  const EnumMember& asEnum() const;
  const Record& asRecord() const;
  Record& asRecord();

  /// A number as double: bool, int (big ints rounded), float or a numeric
  /// numpy scalar.
  /// \throws std::invalid_argument for anything else.
  double toDouble() const;
  /// The array's data as a Mat (NDArray::toMat).
  cv::Mat toMat() const;

  /// Number of items of a list, tuple, dict, set or frozenset.
  std::size_t size() const;
  /// The value under `key` of a dict.
  /// \throws std::out_of_range with the key's repr (Python's KeyError text).
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  /// Whether a dict holds `key` or a set holds the element.
  bool contains(const Value& key) const;

  /// Python's hash, consistent with operator==.
  /// \throws std::invalid_argument "unhashable type: 'list'" for lists,
  /// dicts, sets, arrays and records.
  std::size_t hash() const;
  bool hashable() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool identical(const Value& a, const Value& b);

 private:
  template <ValueInteger T>
  static Value fromIntegral(T i) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)) {
      return fromInt64(static_cast<std::int64_t>(i));
    } else {
      return fromUnsigned(static_cast<std::uint64_t>(i));
    }
  }
  static Value fromInt64(std::int64_t i);
  static Value fromUnsigned(std::uint64_t u);
  using Data =
      std::variant<std::monostate, bool, std::int64_t, detail::BigIntRef, double, detail::StrRef,
                   detail::BytesRef, detail::ListData, detail::TupleData,
                   detail::Box<ValueDict>, detail::Box<detail::SetData>,
                   detail::Box<detail::FrozenSetData>, detail::Box<NDArray>,
                   std::shared_ptr<const EnumMember>, detail::Box<Record>>;
  [[noreturn]] void wrongKind(const char* expected) const;
  // None, bools, ints and floats: nothing to release, a copy is the bits.
  static bool plainData(const Data& d) {
    const std::size_t i = d.index();
    return i <= 2 || i == 4;
  }
  // Build `into` over storage that holds nothing alive or a plain
  // alternative; constructPlain only from a plain `from`.
  [[gnu::always_inline]] static void constructPlain(Data& into, const Data& from);
  [[gnu::always_inline]] static void constructMoved(Data& into, Data& from) {
    if (plainData(from)) {
      constructPlain(into, from);
    } else {
      moveVariant(into, from);
    }
  }
  static void moveVariant(Data& into, Data& from) { std::construct_at(&into, std::move(from)); }
  // The variant's own copy, move and destruction dispatch through a table
  // of functions for every alternative; a pickle's or a list's numbers pay
  // that call many times over. Its lifetime is managed here instead, so the
  // plain alternatives are built and dropped inline.
  union {
    Data data_;
  };
};

/// Python's ==, with arrays equal when dtype, shape and bytes are.
TAVIX_EXPORT bool operator==(const Value& a, const Value& b);
/// Strict equality: same kinds all the way down (1, 1.0 and True differ),
/// floats bit for bit (NaN equals NaN, -0.0 differs from 0.0), dict order
/// counts, set order does not.
TAVIX_EXPORT bool identical(const Value& a, const Value& b);

/// Python's truth value: None, False, zero and empty text, bytes and
/// containers are false. Arrays count as true whatever they hold (numpy has
/// no truth value for most of them; an on/off reading shows them as on).
TAVIX_EXPORT bool truthy(const Value& v);

/// Python's repr of the value (see pyrepr.h); lets tests print values.
TAVIX_EXPORT std::ostream& operator<<(std::ostream& os, const Value& value);

/// An insertion-ordered map with Value keys, like Python's dict: storing
/// under a present key replaces the value in place; a removed key that is
/// stored again goes to the end.
class TAVIX_EXPORT ValueDict {
 public:
  using Entry = std::pair<Value, Value>;
  ValueDict();
  ValueDict(std::initializer_list<Entry> items);
  ValueDict(const ValueDict&);
  ValueDict(ValueDict&&) noexcept;
  ValueDict& operator=(const ValueDict&);
  ValueDict& operator=(ValueDict&&) noexcept;
  ~ValueDict();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// Room for `n` entries in all, so storing that many allocates once.
  void reserve(std::size_t n);
  /// \throws std::invalid_argument "unhashable type: …" for such a key.
  void set(Value key, Value value);
  /// The value under `key`, or nullptr.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  bool contains(const Value& key) const { return find(key) != nullptr; }
  /// \throws std::out_of_range with the key's repr when absent.
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  /// Removes `key` and returns its value.
  /// \throws std::out_of_range with the key's repr when absent.
  Value pop(const Value& key);
  void clear();
  /// The keys in order.
  std::vector<Value> keys() const;
  /// The entry at `index` in order; its key must not be changed.
  const Entry& entry(std::size_t index) const { return entries_.at(index); }
  Value& valueAt(std::size_t index) { return entries_.at(index).second; }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  // Up to this many entries a key is found by a scan of their hashes; a
  // hash table pays for itself only beyond (the kit's records and kwargs
  // hold a handful of keys each).
  static constexpr std::size_t kScanned = 16;
  std::ptrdiff_t indexOf(const Value& key, std::size_t h) const;
  void reindex();
  std::vector<Entry> entries_;
  std::vector<std::size_t> hashes_;                          // of entries_' keys, in order
  std::unordered_multimap<std::size_t, std::size_t> index_;  // hash -> position, beyond kScanned
};

/// An insertion-ordered set of hashable Values (Python's set semantics, with
/// a defined iteration order).
class TAVIX_EXPORT ValueSet {
 public:
  ValueSet();
  ValueSet(const ValueSet&);
  ValueSet(ValueSet&&) noexcept;
  ValueSet& operator=(const ValueSet&);
  ValueSet& operator=(ValueSet&&) noexcept;
  ~ValueSet();

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  /// Adds `item` unless an equal one is present; true when added.
  /// \throws std::invalid_argument "unhashable type: …".
  bool add(Value item);
  bool contains(const Value& item) const;
  /// Removes an equal element; true when one was there.
  bool discard(const Value& item);
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>::const_iterator begin() const { return items_.begin(); }
  std::vector<Value>::const_iterator end() const { return items_.end(); }

 private:
  std::ptrdiff_t indexOf(const Value& item, std::size_t h) const;
  std::vector<Value> items_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

/// A member of an enumeration: its class, its name and its value.
struct TAVIX_EXPORT EnumMember {
  ClassName cls;
  std::string name;
  Value value;
};

/// A kit record (a configuration object): its class and its attributes, in
/// the order the object holds them.
struct TAVIX_EXPORT Record {
  ClassName cls;
  ValueDict state;
};

namespace detail {
struct SetData {
  ValueSet set;
};
struct FrozenSetData {
  ValueSet set;
};
}  // namespace detail

// Defined here, where every alternative is complete, so that building and
// moving small values (a pickle's numbers, a list's items) compiles to a
// few stores instead of calls into the library. A plain alternative is read
// out before `into` is built, so the two may be the same storage (a value
// assigned to itself).
[[gnu::always_inline]] inline void Value::constructPlain(Data& into, const Data& from) {
  static_assert(std::is_same_v<std::variant_alternative_t<1, Data>, bool> &&
                std::is_same_v<std::variant_alternative_t<2, Data>, std::int64_t> &&
                std::is_same_v<std::variant_alternative_t<4, Data>, double>);
  switch (from.index()) {
    case 1: {
      const bool b = *std::get_if<1>(&from);
      std::construct_at(&into, std::in_place_index<1>, b);
      return;
    }
    case 2: {
      const std::int64_t i = *std::get_if<2>(&from);
      std::construct_at(&into, std::in_place_index<2>, i);
      return;
    }
    case 4: {
      const double d = *std::get_if<4>(&from);
      std::construct_at(&into, std::in_place_index<4>, d);
      return;
    }
    default:
      std::construct_at(&into);
  }
}
inline Value::Value() : data_() {}
inline Value::Value(std::nullptr_t) : data_() {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(float f) : data_(static_cast<double>(f)) {}
inline Value::Value(const Value& other) {
  if (plainData(other.data_)) {
    constructPlain(data_, other.data_);
  } else {
    std::construct_at(&data_, other.data_);
  }
}
[[gnu::always_inline]] inline Value::Value(Value&& other) noexcept {
  constructMoved(data_, other.data_);
}
// `other` may live inside this value (a walk down a tree: node =
// node.at(key)), so it is taken before anything of this value is released.
inline Value& Value::operator=(const Value& other) {
  Value copy(other);
  return *this = std::move(copy);
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (plainData(data_)) {
    constructMoved(data_, other.data_);  // nothing to release, nothing inside
    return *this;
  }
  Value taken(std::move(other));
  std::destroy_at(&data_);
  constructMoved(data_, taken.data_);
  return *this;
}
inline Value::~Value() {
  if (!plainData(data_)) std::destroy_at(&data_);
}
inline Value Value::fromInt64(std::int64_t i) {
  Value v;  // None: built over without being released
  std::construct_at(&v.data_, std::in_place_index<2>, i);
  return v;
}

}  // namespace tavixsdk::utils
