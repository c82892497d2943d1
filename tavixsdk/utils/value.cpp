#include "tavixsdk/utils/value.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "tavixsdk/utils/detail/bigint.h"
#include "tavixsdk/utils/dtype_dispatch.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils {

namespace {

constexpr int kMaxDims = 32;  // numpy 1.x and cv::Mat both stop here

// Lets a cv::Mat share an NDArray's data: the Mat's UMatData keeps the
// array's owner alive. This is how OpenCV's own Python binding hands numpy
// buffers to Mats.
class OwnerAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    // A Mat re-created with another size gets ordinary memory.
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(u, flags, usage);
  }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr || u->refcount != 0) return;
    // OpenCV hands UMatData around as raw pointers; ownership returns here.
    std::unique_ptr<std::shared_ptr<void>> owner(static_cast<std::shared_ptr<void>*>(u->userdata));
    std::unique_ptr<cv::UMatData> cell(u);
  }
  cv::UMatData* wrap(const std::shared_ptr<void>& owner, void* data, std::size_t size) const {
    auto cell = std::make_unique<cv::UMatData>(this);
    auto keep = std::make_unique<std::shared_ptr<void>>(owner);
    cell->data = cell->origdata = static_cast<uchar*>(data);
    cell->size = size;
    cell->userdata = keep.release();
    return cell.release();
  }
};

const OwnerAllocator& ownerAllocator() {
  // Never destroyed: Mats held in static objects may be released after
  // static destruction has begun.
  static const OwnerAllocator* const instance = new OwnerAllocator();
  return *instance;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::size_t combine(std::size_t seed, std::size_t h) {
  return static_cast<std::size_t>(mix(seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6))));
}

std::size_t hashDouble(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 == 0.0
  if (std::isnan(d)) return 0x7ff8;
  return static_cast<std::size_t>(mix(std::bit_cast<std::uint64_t>(d)));
}

// Exact comparison of an int64 with a double, as Python compares int and float.
bool intEqualsDouble(std::int64_t i, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

std::string quoted(const Value& v) { return pyRepr(v); }

}  // namespace

// ---------------------------------------------------------------- ClassName

std::string ClassName::qualified() const { return module.empty() ? name : module + "." + name; }

// -------------------------------------------------------------------- DType

namespace {

struct DTypeInfo {
  DType dtype;
  const char* name;
  const char* code;
  std::size_t itemsize;
  int cv_depth;
};

constexpr DTypeInfo kDTypes[] = {
    {DType::Bool, "bool", "b1", 1, CV_8U},        {DType::Int8, "int8", "i1", 1, CV_8S},
    {DType::UInt8, "uint8", "u1", 1, CV_8U},      {DType::Int16, "int16", "i2", 2, CV_16S},
    {DType::UInt16, "uint16", "u2", 2, CV_16U},   {DType::Int32, "int32", "i4", 4, CV_32S},
    {DType::UInt32, "uint32", "u4", 4, -1},       {DType::Int64, "int64", "i8", 8, -1},
    {DType::UInt64, "uint64", "u8", 8, -1},       {DType::Float16, "float16", "f2", 2, CV_16F},
    {DType::Float32, "float32", "f4", 4, CV_32F}, {DType::Float64, "float64", "f8", 8, CV_64F},
};

constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < std::size(kDTypes); ++i) {
    if (static_cast<std::size_t>(kDTypes[i].dtype) != i) return false;
  }
  return true;
}
static_assert(inEnumOrder(), "kDTypes is indexed by DType");

const DTypeInfo& info(DType dtype) { return kDTypes[static_cast<std::size_t>(dtype)]; }

}  // namespace

std::size_t dtypeItemSize(DType dtype) { return info(dtype).itemsize; }
const char* dtypeName(DType dtype) { return info(dtype).name; }
int dtypeCvDepth(DType dtype) { return info(dtype).cv_depth; }
const char* dtypeCode(DType dtype) { return info(dtype).code; }

bool dtypeFromCode(std::string_view code, DType& dtype) {
  for (const auto& i : kDTypes) {
    if (code == i.code) {
      dtype = i.dtype;
      return true;
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, DType dtype) { return os << dtypeName(dtype); }

// ------------------------------------------------------------------ NDArray

namespace {

std::size_t checkedByteSize(DType dtype, const std::vector<std::int64_t>& shape) {
  if (shape.size() > static_cast<std::size_t>(kMaxDims)) {
    throw std::invalid_argument("array has more than 32 dimensions");
  }
  std::size_t n = dtypeItemSize(dtype);
  for (std::int64_t d : shape) {
    if (d < 0) throw std::invalid_argument("negative dimensions are not allowed");
    if (__builtin_mul_overflow(n, static_cast<std::size_t>(d), &n) ||
        n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      throw std::invalid_argument("array is too big");
    }
  }
  return n;
}

}  // namespace

NDArray::NDArray() : NDArray(DType::Float64, {0}) {}

NDArray::NDArray(DType dtype, std::vector<std::int64_t> shape) : dtype_(dtype) {
  std::size_t bytes = checkedByteSize(dtype, shape);
  auto storage = std::make_shared<std::uint8_t[]>(std::max<std::size_t>(bytes, 1));
  data_ = storage.get();
  owner_ = std::move(storage);
  shape_ = std::move(shape);
}

NDArray::NDArray(DType dtype, std::vector<std::int64_t> shape, std::shared_ptr<void> owner,
                 void* data)
    : owner_(std::move(owner)), data_(static_cast<std::uint8_t*>(data)), dtype_(dtype) {
  checkedByteSize(dtype, shape);
  shape_ = std::move(shape);
}

NDArray NDArray::fromMat(const cv::Mat& mat) {
  const DTypeInfo* found = nullptr;
  for (const auto& i : kDTypes) {
    if (i.cv_depth == mat.depth() && i.dtype != DType::Bool) found = &i;
  }
  if (!found) throw std::invalid_argument("cv::Mat of unknown depth");
  const DType dtype = found->dtype;
  if (mat.empty()) {
    std::vector<std::int64_t> shape;
    for (int i = 0; i < std::max(mat.dims, 1); ++i) shape.push_back(mat.dims ? mat.size[i] : 0);
    return NDArray(dtype, shape);
  }
  cv::Mat continuous = mat.isContinuous() ? mat : mat.clone();
  std::vector<std::int64_t> shape;
  for (int i = 0; i < continuous.dims; ++i) shape.push_back(continuous.size[i]);
  if (continuous.channels() > 1) shape.push_back(continuous.channels());
  void* data = continuous.data;
  return NDArray(dtype, std::move(shape), std::make_shared<cv::Mat>(std::move(continuous)), data);
}

NDArray NDArray::scalar(DType dtype, const void* bytes) {
  NDArray a(dtype, {});
  std::memcpy(a.data_, bytes, a.itemsize());
  a.scalar_ = true;
  return a;
}

std::size_t NDArray::size() const {
  std::size_t n = 1;
  for (std::int64_t d : shape_) n *= static_cast<std::size_t>(d);
  return n;
}

cv::Mat NDArray::toMat() const {
  int depth = dtypeCvDepth(dtype_);
  if (depth < 0) {
    throw std::invalid_argument(std::string("cannot convert an array of dtype ") +
                                dtypeName(dtype_) + " to cv::Mat");
  }
  for (std::int64_t d : shape_) {
    if (d > INT_MAX) throw std::invalid_argument("array dimension too large for cv::Mat");
  }
  std::vector<int> sizes;
  int channels = 1;
  if (shape_.empty()) {
    sizes = {1, 1};
  } else if (shape_.size() == 1) {
    sizes = {static_cast<int>(shape_[0]), 1};
  } else if (shape_.size() == 3 && shape_[2] >= 1 && shape_[2] <= CV_CN_MAX) {
    sizes = {static_cast<int>(shape_[0]), static_cast<int>(shape_[1])};
    channels = static_cast<int>(shape_[2]);
  } else {
    for (std::int64_t d : shape_) sizes.push_back(static_cast<int>(d));
  }
  cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, channels), data_);
  if (nbytes() > 0) {
    m.u = ownerAllocator().wrap(owner_, data_, nbytes());
    m.addref();
    m.allocator = const_cast<OwnerAllocator*>(&ownerAllocator());
  }
  return m;
}

std::string NDArray::typeName() const {
  if (!scalar_) return "ndarray";
  return dtype_ == DType::Bool ? "bool_" : dtypeName(dtype_);
}

NDArray NDArray::clone() const {
  NDArray copy(dtype_, shape_);
  if (nbytes()) std::memcpy(copy.data_, data_, nbytes());
  copy.scalar_ = scalar_;
  return copy;
}

// -------------------------------------------------------------------- Value

using detail::BigIntRef;
using detail::Box;
using detail::BytesRef;
using detail::FrozenSetData;
using detail::ListData;
using detail::SetData;
using detail::StrRef;
using detail::TupleData;

Value::Value(const char* utf8) : Value(std::string_view(utf8)) {}
Value::Value(std::string utf8)
    : data_(StrRef{std::make_shared<const std::string>(std::move(utf8))}) {}
Value::Value(std::string_view utf8) : data_(StrRef{std::make_shared<const std::string>(utf8)}) {}

Value Value::ownText(std::string_view utf8) {
  Value v;
  v.data_ = StrRef{std::make_shared<const std::string>(utf8), true};
  return v;
}

const void* Value::ownObject() const {
  if (const auto* s = std::get_if<StrRef>(&data_)) return s->own ? s->s.get() : nullptr;
  if (const auto* b = std::get_if<BytesRef>(&data_)) return b->own ? b->s.get() : nullptr;
  return nullptr;
}
Value::Value(NDArray array) : data_(Box<NDArray>(std::move(array))) {}
Value::Value(const cv::Mat& mat) : Value(NDArray::fromMat(mat)) {}

Value Value::fromUnsigned(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fromInt64(static_cast<std::int64_t>(u));
  }
  std::string le(9, '\0');
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return integerFromBytes(le);
}

Value Value::bytes(std::string data) {
  Value v;
  v.data_ = BytesRef{std::make_shared<const std::string>(std::move(data))};
  return v;
}

Value Value::ownBytes(std::string data) {
  Value v;
  v.data_ = BytesRef{std::make_shared<const std::string>(std::move(data)), true};
  return v;
}

Value Value::integerFromBytes(std::string_view le) {
  if (auto small = detail::bytesToInt64(le)) return fromInt64(*small);
  Value v;
  v.data_ = BigIntRef{std::make_shared<const std::string>(detail::minimalBytes(le))};
  return v;
}

Value Value::integer(std::string_view decimal) {
  return integerFromBytes(detail::decimalToBytes(decimal));
}

// Built over a fresh None, which holds nothing to release.
Value Value::list(std::vector<Value> items) {
  Value v;
  std::construct_at(&v.data_, std::in_place_type<ListData>, ListData{std::move(items)});
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v;
  std::construct_at(&v.data_, std::in_place_type<TupleData>, TupleData{std::move(items)});
  return v;
}

Value Value::dict() { return dict(ValueDict()); }

Value Value::dict(std::initializer_list<std::pair<Value, Value>> items) {
  return dict(ValueDict(items));
}

Value Value::dict(ValueDict d) {
  Value v;
  std::construct_at(&v.data_, std::in_place_type<Box<ValueDict>>, std::move(d));
  return v;
}

Value Value::set(std::vector<Value> items) {
  SetData s;
  for (auto& item : items) s.set.add(std::move(item));
  Value v;
  v.data_ = Box<SetData>(std::move(s));
  return v;
}

Value Value::frozenset(std::vector<Value> items) {
  FrozenSetData s;
  for (auto& item : items) s.set.add(std::move(item));
  Value v;
  v.data_ = Box<FrozenSetData>(std::move(s));
  return v;
}

Value Value::enumMember(ClassName cls, std::string name, Value value) {
  Value v;
  v.data_ = std::make_shared<const EnumMember>(
      EnumMember{std::move(cls), std::move(name), std::move(value)});
  return v;
}

Value Value::record(ClassName cls, ValueDict state) {
  Value v;
  v.data_ = Box<Record>(Record{std::move(cls), std::move(state)});
  return v;
}

std::string Value::typeName() const {
  switch (kind()) {
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Dict:
      return "dict";
    case Kind::Set:
      return "set";
    case Kind::FrozenSet:
      return "frozenset";
    case Kind::Array:
      return asArray().typeName();
    case Kind::Enum:
      return asEnum().cls.name;
    case Kind::Record:
      return asRecord().cls.name;
  }
  return "object";
}

bool Value::isBigInt() const { return std::holds_alternative<BigIntRef>(data_); }

void Value::wrongKind(const char* expected) const {
  throw std::invalid_argument(std::string("expected ") + expected + ", got " + typeName());
}

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  wrongKind("bool");
}

std::int64_t Value::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (isBigInt()) throw std::out_of_range("int too large to convert to int64");
  wrongKind("int");
}

double Value::asFloat() const {
  if (auto* d = std::get_if<double>(&data_)) return *d;
  wrongKind("float");
}

const std::string& Value::asStr() const {
  if (auto* s = std::get_if<StrRef>(&data_)) return *s->s;
  wrongKind("str");
}

const std::string& Value::asBytes() const {
  if (auto* s = std::get_if<BytesRef>(&data_)) return *s->s;
  wrongKind("bytes");
}

std::shared_ptr<const std::string> Value::sharedBytes() const {
  if (auto* s = std::get_if<BytesRef>(&data_)) return s->s;
  wrongKind("bytes");
}

std::string Value::intBytes() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return detail::int64ToBytes(*i);
  if (auto* b = std::get_if<BigIntRef>(&data_)) return *b->le;
  wrongKind("int");
}

std::string Value::intDecimal() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return std::to_string(*i);
  if (auto* b = std::get_if<BigIntRef>(&data_)) return detail::bytesToDecimal(*b->le);
  wrongKind("int");
}

const std::vector<Value>& Value::items() const {
  if (auto* l = std::get_if<ListData>(&data_)) return l->items;
  if (auto* t = std::get_if<TupleData>(&data_)) return t->items;
  wrongKind("list or tuple");
}

std::vector<Value>& Value::listItems() {
  if (auto* l = std::get_if<ListData>(&data_)) return l->items;
  wrongKind("list");
}

const ValueDict& Value::asDict() const {
  if (auto* d = std::get_if<Box<ValueDict>>(&data_)) return **d;
  wrongKind("dict");
}

ValueDict& Value::asDict() {
  if (auto* d = std::get_if<Box<ValueDict>>(&data_)) return **d;
  wrongKind("dict");
}

const ValueSet& Value::asSet() const {
  if (auto* s = std::get_if<Box<SetData>>(&data_)) return (*s)->set;
  if (auto* s = std::get_if<Box<FrozenSetData>>(&data_)) return (*s)->set;
  wrongKind("set");
}

ValueSet& Value::asMutableSet() {
  if (auto* s = std::get_if<Box<SetData>>(&data_)) return (*s)->set;
  wrongKind("set");
}

const NDArray& Value::asArray() const {
  if (auto* a = std::get_if<Box<NDArray>>(&data_)) return **a;
  wrongKind("ndarray");
}

NDArray& Value::asArray() {
  if (auto* a = std::get_if<Box<NDArray>>(&data_)) return **a;
  wrongKind("ndarray");
}

const EnumMember& Value::asEnum() const {
  if (auto* e = std::get_if<std::shared_ptr<const EnumMember>>(&data_)) return **e;
  wrongKind("enum member");
}

const Record& Value::asRecord() const {
  if (auto* r = std::get_if<Box<Record>>(&data_)) return **r;
  wrongKind("record");
}

Record& Value::asRecord() {
  if (auto* r = std::get_if<Box<Record>>(&data_)) return **r;
  wrongKind("record");
}

namespace {

double scalarToDouble(const NDArray& a) {
  if (a.dtype() == DType::Bool) return a.data()[0] ? 1.0 : 0.0;
  return withElementType(a.dtype(), [&](auto tag) {
    return static_cast<double>(loadElement<decltype(tag)>(a.data()));
  });
}

}  // namespace

double Value::toDouble() const {
  switch (kind()) {
    case Kind::Bool:
      return asBool() ? 1.0 : 0.0;
    case Kind::Int:
      if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
      return detail::bytesToDouble(*std::get<BigIntRef>(data_).le);
    case Kind::Float:
      return asFloat();
    case Kind::Array:
      if (asArray().isScalar()) return scalarToDouble(asArray());
      break;
    default:
      break;
  }
  wrongKind("a number");
}

cv::Mat Value::toMat() const { return asArray().toMat(); }

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::List:
    case Kind::Tuple:
      return items().size();
    case Kind::Dict:
      return asDict().size();
    case Kind::Set:
    case Kind::FrozenSet:
      return asSet().size();
    default:
      wrongKind("a container");
  }
}

const Value& Value::at(const Value& key) const { return asDict().at(key); }
Value& Value::at(const Value& key) { return asDict().at(key); }

bool Value::contains(const Value& key) const {
  if (isDict()) return asDict().contains(key);
  if (isSet() || isFrozenSet()) return asSet().contains(key);
  wrongKind("dict or set");
}

bool Value::hashable() const {
  switch (kind()) {
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::Record:
      return false;
    case Kind::Array:
      return asArray().isScalar();
    case Kind::Tuple:
      return std::all_of(items().begin(), items().end(),
                         [](const Value& v) { return v.hashable(); });
    case Kind::Enum:
      return asEnum().value.hashable();
    default:
      return true;
  }
}

std::size_t Value::hash() const {
  switch (kind()) {
    case Kind::None:
      return 0x4e6f6e65;
    case Kind::Bool:
      return hashDouble(asBool() ? 1.0 : 0.0);
    case Kind::Int:
      if (auto* i = std::get_if<std::int64_t>(&data_)) return hashDouble(static_cast<double>(*i));
      return hashDouble(detail::bytesToDouble(*std::get<BigIntRef>(data_).le));
    case Kind::Float:
      return hashDouble(asFloat());
    case Kind::Str:
      return std::hash<std::string_view>()(asStr());
    case Kind::Bytes:
      return combine(0xb7e5, std::hash<std::string_view>()(asBytes()));
    case Kind::Tuple: {
      std::size_t h = 0x7475706c;
      for (const auto& item : items()) h = combine(h, item.hash());
      return h;
    }
    case Kind::FrozenSet: {
      std::size_t h = 0x66726f7a;
      for (const auto& item : asSet()) h += mix(item.hash());  // order-free
      return h;
    }
    case Kind::Enum: {
      const auto& e = asEnum();
      return combine(
          combine(std::hash<std::string>()(e.cls.module), std::hash<std::string>()(e.cls.name)),
          e.value.hash());
    }
    case Kind::Array:
      if (asArray().isScalar()) {
        const auto& a = asArray();
        return combine(static_cast<std::size_t>(a.dtype()),
                       std::hash<std::string_view>()(
                           std::string_view(reinterpret_cast<const char*>(a.data()), a.nbytes())));
      }
      throw std::invalid_argument("unhashable type: 'numpy.ndarray'");
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::Record:
      break;
  }
  throw std::invalid_argument("unhashable type: '" + typeName() + "'");
}

namespace {

bool isNumeric(Value::Kind k) {
  return k == Value::Kind::Bool || k == Value::Kind::Int || k == Value::Kind::Float;
}

bool arraysEqual(const NDArray& a, const NDArray& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.isScalar() == b.isScalar() &&
         std::memcmp(a.data(), b.data(), a.nbytes()) == 0;
}

}  // namespace

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return false;
    case Value::Kind::Bool:
      return v.asBool();
    case Value::Kind::Int:
      return v.isBigInt() || v.asInt() != 0;
    case Value::Kind::Float:
      return v.asFloat() != 0.0;
    case Value::Kind::Str:
      return !v.asStr().empty();
    case Value::Kind::Bytes:
      return !v.asBytes().empty();
    case Value::Kind::List:
    case Value::Kind::Tuple:
    case Value::Kind::Dict:
    case Value::Kind::Set:
    case Value::Kind::FrozenSet:
      return v.size() != 0;
    default:
      return true;
  }
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind(), kb = b.kind();
  if (isNumeric(ka) && isNumeric(kb)) {
    auto asI = [](const Value& v) -> const std::int64_t* {
      return std::get_if<std::int64_t>(&v.data_);
    };
    auto asBig = [](const Value& v) -> const std::string* {
      auto* b = std::get_if<BigIntRef>(&v.data_);
      return b ? b->le.get() : nullptr;
    };
    // Bools take part as 0 and 1.
    std::int64_t ba = 0, bb = 0;
    const std::int64_t* ia = asI(a);
    const std::int64_t* ib = asI(b);
    if (ka == K::Bool) ia = &(ba = a.asBool());
    if (kb == K::Bool) ib = &(bb = b.asBool());
    const std::string* ga = asBig(a);
    const std::string* gb = asBig(b);
    if (ia && ib) return *ia == *ib;
    if (ga && gb) return *ga == *gb;
    if ((ia && gb) || (ga && ib)) return false;  // big ints never fit int64
    if (ka == K::Float && kb == K::Float) return a.asFloat() == b.asFloat();
    const Value& f = ka == K::Float ? a : b;
    const std::int64_t* i = ka == K::Float ? ib : ia;
    const std::string* g = ka == K::Float ? gb : ga;
    if (i) return intEqualsDouble(*i, f.asFloat());
    auto exact = detail::doubleToBytes(f.asFloat());
    return exact && *exact == *g;
  }
  bool setA = ka == K::Set || ka == K::FrozenSet;
  bool setB = kb == K::Set || kb == K::FrozenSet;
  if (setA && setB) {
    const ValueSet& sa = a.asSet();
    const ValueSet& sb = b.asSet();
    if (sa.size() != sb.size()) return false;
    return std::all_of(sa.begin(), sa.end(), [&](const Value& v) { return sb.contains(v); });
  }
  if (ka != kb) return false;
  switch (ka) {
    case K::None:
      return true;
    case K::Str:
      return a.asStr() == b.asStr();
    case K::Bytes:
      return a.asBytes() == b.asBytes();
    case K::List:
    case K::Tuple:
      return a.items() == b.items();
    case K::Dict: {
      const ValueDict& da = a.asDict();
      const ValueDict& db = b.asDict();
      if (da.size() != db.size()) return false;
      for (const auto& [k, v] : da) {
        const Value* other = db.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    case K::Array:
      return arraysEqual(a.asArray(), b.asArray());
    case K::Enum:
      return a.asEnum().cls == b.asEnum().cls && a.asEnum().value == b.asEnum().value;
    case K::Record:
      return a.asRecord().cls == b.asRecord().cls &&
             Value::dict(a.asRecord().state) == Value::dict(b.asRecord().state);
    default:
      return false;
  }
}

bool identical(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::None:
      return true;
    case K::Bool:
      return a.asBool() == b.asBool();
    case K::Int:
      return a.intBytes() == b.intBytes();
    case K::Float:
      return std::bit_cast<std::uint64_t>(a.asFloat()) == std::bit_cast<std::uint64_t>(b.asFloat());
    case K::Str:
      return a.asStr() == b.asStr();
    case K::Bytes:
      return a.asBytes() == b.asBytes();
    case K::List:
    case K::Tuple:
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        [](const Value& x, const Value& y) { return identical(x, y); });
    case K::Dict:
      return std::equal(a.asDict().begin(), a.asDict().end(), b.asDict().begin(), b.asDict().end(),
                        [](const auto& x, const auto& y) {
                          return identical(x.first, y.first) && identical(x.second, y.second);
                        });
    case K::Set:
    case K::FrozenSet: {
      const ValueSet& sa = a.asSet();
      const ValueSet& sb = b.asSet();
      if (sa.size() != sb.size()) return false;
      return std::all_of(sa.begin(), sa.end(), [&](const Value& x) {
        return std::any_of(sb.begin(), sb.end(), [&](const Value& y) { return identical(x, y); });
      });
    }
    case K::Array:
      return arraysEqual(a.asArray(), b.asArray());
    case K::Enum:
      return a.asEnum().cls == b.asEnum().cls && a.asEnum().name == b.asEnum().name &&
             identical(a.asEnum().value, b.asEnum().value);
    case K::Record:
      return a.asRecord().cls == b.asRecord().cls &&
             identical(Value::dict(a.asRecord().state), Value::dict(b.asRecord().state));
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const Value& value) { return os << pyRepr(value); }

// ---------------------------------------------------------------- ValueDict

ValueDict::ValueDict() = default;
ValueDict::ValueDict(std::initializer_list<Entry> items) {
  for (const auto& [k, v] : items) set(k, v);
}
ValueDict::ValueDict(const ValueDict&) = default;
ValueDict::ValueDict(ValueDict&&) noexcept = default;
ValueDict& ValueDict::operator=(const ValueDict&) = default;
ValueDict& ValueDict::operator=(ValueDict&&) noexcept = default;
ValueDict::~ValueDict() = default;

std::ptrdiff_t ValueDict::indexOf(const Value& key, std::size_t h) const {
  if (entries_.size() <= kScanned) {
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      if (hashes_[i] == h && entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  auto [first, last] = index_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    if (entries_[it->second].first == key) return static_cast<std::ptrdiff_t>(it->second);
  }
  return -1;
}

void ValueDict::reserve(std::size_t n) {
  entries_.reserve(n);
  hashes_.reserve(n);
}

void ValueDict::set(Value key, Value value) {
  std::size_t h = key.hash();
  std::ptrdiff_t i = indexOf(key, h);
  if (i >= 0) {
    entries_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  hashes_.push_back(h);
  try {
    entries_.emplace_back(std::move(key), std::move(value));
  } catch (...) {
    hashes_.pop_back();
    throw;
  }
  if (entries_.size() == kScanned + 1) {
    reindex();
  } else if (entries_.size() > kScanned + 1) {
    index_.emplace(h, entries_.size() - 1);
  }
}

const Value* ValueDict::find(const Value& key) const {
  if (!key.hashable()) return nullptr;
  std::ptrdiff_t i = indexOf(key, key.hash());
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* ValueDict::find(const Value& key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value& ValueDict::at(const Value& key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range(quoted(key));
}

Value& ValueDict::at(const Value& key) {
  if (Value* v = find(key)) return *v;
  throw std::out_of_range(quoted(key));
}

Value ValueDict::pop(const Value& key) {
  std::ptrdiff_t i = key.hashable() ? indexOf(key, key.hash()) : -1;
  if (i < 0) throw std::out_of_range(quoted(key));
  Value v = std::move(entries_[static_cast<std::size_t>(i)].second);
  entries_.erase(entries_.begin() + i);
  hashes_.erase(hashes_.begin() + i);
  reindex();
  return v;
}

void ValueDict::clear() {
  entries_.clear();
  hashes_.clear();
  index_.clear();
}

std::vector<Value> ValueDict::keys() const {
  std::vector<Value> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void ValueDict::reindex() {
  index_.clear();
  if (entries_.size() <= kScanned) return;
  for (std::size_t i = 0; i < hashes_.size(); ++i) index_.emplace(hashes_[i], i);
}

// ----------------------------------------------------------------- ValueSet

ValueSet::ValueSet() = default;
ValueSet::ValueSet(const ValueSet&) = default;
ValueSet::ValueSet(ValueSet&&) noexcept = default;
ValueSet& ValueSet::operator=(const ValueSet&) = default;
ValueSet& ValueSet::operator=(ValueSet&&) noexcept = default;
ValueSet::~ValueSet() = default;

std::ptrdiff_t ValueSet::indexOf(const Value& item, std::size_t h) const {
  auto [first, last] = index_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    if (items_[it->second] == item) return static_cast<std::ptrdiff_t>(it->second);
  }
  return -1;
}

bool ValueSet::add(Value item) {
  std::size_t h = item.hash();
  if (indexOf(item, h) >= 0) return false;
  index_.emplace(h, items_.size());
  items_.push_back(std::move(item));
  return true;
}

bool ValueSet::contains(const Value& item) const {
  return item.hashable() && indexOf(item, item.hash()) >= 0;
}

bool ValueSet::discard(const Value& item) {
  std::ptrdiff_t i = item.hashable() ? indexOf(item, item.hash()) : -1;
  if (i < 0) return false;
  items_.erase(items_.begin() + i);
  index_.clear();
  for (std::size_t j = 0; j < items_.size(); ++j) index_.emplace(items_[j].hash(), j);
  return true;
}

}  // namespace tavixsdk::utils
