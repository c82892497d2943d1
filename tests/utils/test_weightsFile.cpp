/*
 * Checks the writing and reading of weights files against the tensor library itself, which runs in
 * Python behind test::PyOracle. A Case gives the same state dict twice, as Python source and as a
 * C++ builder, and description() turns a StateDict into the Value that the oracle's describe()
 * reports, so that identical() can compare both sides. The oracle tests queue their scripts with
 * add(), call run() once and pick the answers by position, so the order of queueing and reading
 * must agree. The hostile() table pairs scripts that make files to be refused with text the error
 * must contain.
 */
#include "tavixsdk/utils/weightsFile.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils::weights {
namespace {

// A 1-D storage counting up from `start`, as torch.arange(n).to(dtype).
NDArray counting(DType dtype, std::int64_t n, double start = 0) {
  NDArray a(dtype, {n});
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = start + static_cast<double>(i);
    switch (dtype) {
      case DType::Float32: a.ptr<float>()[i] = static_cast<float>(v); break;
      case DType::Float64: a.ptr<double>()[i] = v; break;
      case DType::Float16: a.ptr<cv::float16_t>()[i] = cv::float16_t(static_cast<float>(v)); break;
      case DType::Int64: a.ptr<std::int64_t>()[i] = static_cast<std::int64_t>(v); break;
      case DType::Int32: a.ptr<std::int32_t>()[i] = static_cast<std::int32_t>(v); break;
      case DType::Int16: a.ptr<std::int16_t>()[i] = static_cast<std::int16_t>(v); break;
      case DType::Int8: a.ptr<std::int8_t>()[i] = static_cast<std::int8_t>(v); break;
      case DType::UInt8: a.ptr<std::uint8_t>()[i] = static_cast<std::uint8_t>(v); break;
      case DType::Bool: a.ptr<std::uint8_t>()[i] = static_cast<std::uint8_t>(i % 2); break;
      default: throw std::logic_error("no such storage");
    }
  }
  return a;
}

// Offset and stride count elements, not bytes. The tensor is put together unchecked, which
// RefusesWhatNoStorageCanHold needs to make one that reaches past its storage.
Tensor view(const NDArray& storage, std::int64_t offset, std::vector<std::int64_t> size,
            std::vector<std::int64_t> stride, bool requires_grad = false, bool parameter = false) {
  Tensor t;
  t.storage = storage;
  t.offset = offset;
  t.size = std::move(size);
  t.stride = std::move(stride);
  t.requires_grad = requires_grad;
  t.parameter = parameter;
  return t;
}

Tensor whole(const NDArray& storage, std::vector<std::int64_t> size) {
  std::vector<std::int64_t> stride(size.size(), 1);
  // Each stride is the product of the sizes to its right: {4, 3, 3, 3} gives {27, 9, 3, 1}. With
  // no dimensions or one the loop does not run. The strides must be worked out before the call
  // below moves size away.
  for (std::size_t i = size.size(); i-- > 1;) stride[i - 1] = stride[i] * size[i];
  return view(storage, 0, std::move(size), std::move(stride));
}

Value versions(std::vector<std::pair<std::string, int>> prefixes) {
  ValueDict d;
  for (const auto& [p, v] : prefixes) d.set(p, Value::dict({{"version", v}}));
  return Value::dict(std::move(d));
}

// A state dict both sides build: `python` defines `sd` from the same values.
struct Case {
  std::string name;
  // Must leave `sd` defined, as the tests append code that uses it.
  std::string python;
  // Makes fresh storages on each call, so two builds share no data and are compared by content.
  std::function<StateDict()> build;
};

// ViewsOfOneStorageShareItsElements takes the third case by its index, so new cases belong at the
// end.
std::vector<Case> cases() {
  return {
      {"convolution unit with batch-norm state",
       "sd = OrderedDict()\n"
       "sd['conv.weight'] = torch.arange(108.).reshape(4, 3, 3, 3)\n"
       "sd['bn.weight'] = torch.arange(4.) + 1\n"
       "sd['bn.running_mean'] = torch.arange(4.)\n"
       "sd['bn.num_batches_tracked'] = torch.tensor(7)\n"
       "sd._metadata = OrderedDict([('', {'version': 1}), ('conv', {'version': 1}),"
       " ('bn', {'version': 2})])\n",
       [] {
         // A tensor without dimensions still has one element, so num_batches_tracked gets a
         // storage of length 1 that starts at 7 and an empty size.
         StateDict d;
         d.entries.emplace_back("conv.weight", whole(counting(DType::Float32, 108), {4, 3, 3, 3}));
         d.entries.emplace_back("bn.weight", whole(counting(DType::Float32, 4, 1), {4}));
         d.entries.emplace_back("bn.running_mean", whole(counting(DType::Float32, 4), {4}));
         d.entries.emplace_back("bn.num_batches_tracked", whole(counting(DType::Int64, 1, 7), {}));
         d.metadata = versions({{"", 1}, {"conv", 1}, {"bn", 2}});
         return d;
       }},
      {"every storage type, no metadata",
       "sd = OrderedDict()\n"
       "for name, dt in [('h', torch.float16), ('d', torch.float64), ('l', torch.int64),"
       " ('i', torch.int32), ('s', torch.int16), ('c', torch.int8), ('b', torch.uint8)]:\n"
       "    sd[name] = torch.arange(5).to(dt)\n"
       "sd['bool'] = torch.arange(3) % 2 == 1\n",
       [] {
         // metadata is left as constructed, the counterpart of a dict on which `_metadata` was
         // never set.
         StateDict d;
         for (auto [name, dt] : std::vector<std::pair<const char*, DType>>{
                  {"h", DType::Float16}, {"d", DType::Float64}, {"l", DType::Int64},
                  {"i", DType::Int32}, {"s", DType::Int16}, {"c", DType::Int8},
                  {"b", DType::UInt8}}) {
           d.entries.emplace_back(name, whole(counting(dt, 5), {5}));
         }
         d.entries.emplace_back("bool", whole(counting(DType::Bool, 3), {3}));
         return d;
       }},
      {"views of one storage and a parameter",
       "a = torch.arange(12.).reshape(3, 4)\n"
       "sd = OrderedDict([('a', a), ('rows', a[1:]), ('t', a.t()), ('cols', a[:, 1::2]),"
       " ('empty', a[3:]), ('p', torch.nn.Parameter(torch.arange(2.)))])\n"
       "sd._metadata = OrderedDict([('', {'version': 1})])\n",
       [] {
         StateDict d;
         // One storage of 12 lies behind five tensors. The transpose swaps size and stride, and
         // cols starts at 1 with stride {4, 2}, which picks 1, 3, 5, 7, 9, 11. empty has offset
         // 12, one past the last element, which is allowed for a view without elements.
         NDArray a = counting(DType::Float32, 12);
         d.entries.emplace_back("a", view(a, 0, {3, 4}, {4, 1}));
         d.entries.emplace_back("rows", view(a, 4, {2, 4}, {4, 1}));
         d.entries.emplace_back("t", view(a, 0, {4, 3}, {1, 4}));
         d.entries.emplace_back("cols", view(a, 1, {3, 2}, {4, 2}));
         d.entries.emplace_back("empty", view(a, 12, {0, 4}, {4, 1}));
         Tensor p = whole(counting(DType::Float32, 2), {2});
         p.requires_grad = p.parameter = true;
         d.entries.emplace_back("p", p);
         d.metadata = versions({{"", 1}});
         return d;
       }},
      {"more entries than one batch and 256 memo slots, non-ASCII names",
       "sd = OrderedDict(('w\\u00e4' + str(i), torch.tensor(i - 500)) for i in range(1001))\n",
       [] {
         StateDict d;
         // Python's pickler writes dict items in batches of 1000, so the last entry falls into a
         // second one; memo slots above 255 need a longer opcode. i - 500 also brings in negative
         // values.
         for (int i = 0; i < 1001; ++i) {
           d.entries.emplace_back("w\xc3\xa4" + std::to_string(i),
                                  whole(counting(DType::Int64, 1, i - 500), {}));
         }
         return d;
       }},
  };
}

// The tensor's elements in C order, as torch's contiguous().numpy().tobytes().
std::string flatBytes(const Tensor& t) {
  const std::size_t item = t.storage.itemsize();
  std::size_t n = 1;
  // An empty size leaves n at 1, the single element of a zero-dimensional tensor; a size of 0
  // anywhere makes n 0 and the result empty.
  for (auto s : t.size) n *= static_cast<std::size_t>(s);
  std::string out;
  std::vector<std::int64_t> index(t.size.size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t off = t.offset;
    // off is in elements and becomes bytes by the factor item below. For the transpose in cases(),
    // size {4, 3} and stride {1, 4}, the first offsets are 0, 4, 8, 1.
    for (std::size_t i = 0; i < index.size(); ++i) off += index[i] * t.stride[i];
    out.append(reinterpret_cast<const char*>(t.storage.data()) + off * static_cast<std::int64_t>(item),
               item);
    // Counts up like an odometer: the last index moves fastest, and one that reaches its size goes
    // back to 0 and carries to its left.
    for (std::size_t i = index.size(); i-- > 0;) {
      if (++index[i] < t.size[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

std::string torchDType(DType d) {
  switch (d) {
    case DType::Float32: return "torch.float32";
    case DType::Float64: return "torch.float64";
    case DType::Float16: return "torch.float16";
    case DType::Int64: return "torch.int64";
    case DType::Int32: return "torch.int32";
    case DType::Int16: return "torch.int16";
    case DType::Int8: return "torch.int8";
    case DType::UInt8: return "torch.uint8";
    case DType::Bool: return "torch.bool";
    // No dtype of torch has this name, so an unlisted type shows up as a mismatch.
    default: return "?";
  }
}

Value tuple(const std::vector<std::int64_t>& v) {
  return Value::tuple(std::vector<Value>(v.begin(), v.end()));
}

// What describe() in the oracle reports for a state dict.
Value description(const StateDict& d) {
  // Storages are numbered by first use, because addresses differ between two processes while the
  // pattern of sharing does not. In the views case the first five tensors get 0 and the parameter
  // 1.
  std::vector<const void*> storages;
  std::vector<Value> entries;
  for (const auto& [name, t] : d.entries) {
    auto it = std::find(storages.begin(), storages.end(), t.storage.data());
    // insert() returns an iterator into the grown vector; the old one may be left dangling.
    if (it == storages.end()) it = storages.insert(storages.end(), t.storage.data());
    // The order of the fields is a contract with describe() in the oracle.
    entries.push_back(Value::tuple({name, torchDType(t.dtype()), tuple(t.size), tuple(t.stride),
                                    t.offset, Value::bytes(flatBytes(t)), t.requires_grad,
                                    t.parameter, it - storages.begin()}));
  }
  return Value::dict({{"entries", Value::list(std::move(entries))}, {"metadata", d.metadata}});
}

TEST(WeightsFile, PickleIsWhatTheTensorLibraryWrites) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  test::PyOracle oracle;
  auto all = cases();
  for (const auto& c : all) {
    // Two requests a case: the library's answer lands at 2 * i and ours at 2 * i + 1. data_pkl()
    // is applied to both, so it is the pickle that is compared and not the zip around it.
    oracle.add("torch_bytes", {c.python + "out = data_pkl(save(sd))"});
    oracle.add("torch_bytes", {"out = data_pkl(data)", writeStateDict(c.build(), "archive")});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const auto& theirs = answers[2 * i];
    const auto& ours = answers[2 * i + 1];
    ASSERT_TRUE(theirs.ok) << theirs.error;
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(test::toHex(ours.bytes), test::toHex(theirs.bytes));
  }
}

TEST(WeightsFile, TheTensorLibraryLoadsWhatWeWrite) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  test::TempDir dir;
  test::PyOracle oracle;
  auto all = cases();
  std::vector<std::filesystem::path> paths;
  for (const auto& c : all) {
    // A file named in another script: its stem is the archive's top folder.
    auto path = dir.path() / ("ckpt_\xc3\xbc" + std::to_string(paths.size()) + ".pth");
    // The file must be written before add() below, which takes its bytes and not its path.
    saveStateDict(path, c.build());
    paths.push_back(path);
    oracle.add("torch_bytes", {"out = describe(data) + b'|' + sorted(members(data))[0].encode()",
                               readFileBytes(path)});
  }
  auto answers = oracle.run();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    const std::string& out = answers[i].bytes;
    // Searched from the end, as the pickled description may itself hold a '|' while the member
    // name after it does not.
    const auto bar = out.rfind('|');
    EXPECT_TRUE(identical(pickle::loads(out.substr(0, bar)), description(all[i].build())));
    // '.' sorts before '/', so data.pkl comes ahead of the data/ entries among the sorted members.
    EXPECT_EQ(out.substr(bar + 1), paths[i].stem().string() + "/data.pkl");
  }
}

TEST(WeightsFile, ReadsWhatTheTensorLibraryWrites) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  test::TempDir dir;
  test::PyOracle oracle;
  auto all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    oracle.add("torch_bytes", {all[i].python + "out = save(sd)"});
    // Saved under a path: the top folder is the stem, not "archive".
    auto path = dir.path() / ("m\xc3\xb6" + std::to_string(i) + ".pth");
    // pyRepr() turns the path into a quoted Python literal, so its non-ASCII letter survives being
    // pasted into the script.
    oracle.add("torch_bytes", {all[i].python + "out = save(sd, path=" +
                                   pyRepr(Value(path.string())) + ")"});
  }
  // The scripts write their files during run(), so loadStateDict() below has to come after it.
  auto answers = oracle.run();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    ASSERT_TRUE(answers[2 * i].ok) << answers[2 * i].error;
    ASSERT_TRUE(answers[2 * i + 1].ok) << answers[2 * i + 1].error;
    const Value want = description(all[i].build());
    StateDict from_stream = readStateDict(answers[2 * i].bytes);
    StateDict from_file = loadStateDict(dir.path() / ("m\xc3\xb6" + std::to_string(i) + ".pth"));
    EXPECT_TRUE(identical(description(from_stream), want)) << description(from_stream);
    EXPECT_TRUE(identical(description(from_file), want));
  }
}

TEST(WeightsFile, ViewsOfOneStorageShareItsElements) {
  StateDict d = cases()[2].build();
  StateDict back = readStateDict(writeStateDict(d, "archive"));
  ASSERT_EQ(back.entries.size(), 6u);
  // Compares the start of the storages, not of the views, so offsets do not matter. The reader
  // must hand out one buffer for a storage named repeatedly; a copy per tensor would fail here.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(back.entries[i].second.storage.data(), back.entries[0].second.storage.data());
  }
  EXPECT_NE(back.entries[5].second.storage.data(), back.entries[0].second.storage.data());
  EXPECT_TRUE(back.entries[5].second.parameter);
  EXPECT_TRUE(back.entries[5].second.requires_grad);
}

TEST(WeightsFile, RefusesWhatNoStorageCanHold) {
  StateDict d;
  d.entries.emplace_back("u16", whole(NDArray(DType::UInt16, {2}), {2}));
  EXPECT_THROW_MSG(writeStateDict(d, "archive"), pickle::PicklingError,
                   "the tensor library has no storage of uint16");
  // Takes the place of the uint16 entry, which would otherwise still be refused. Offset 3 with two
  // elements touches 3 and 4, and a storage of 4 ends at 3.
  d.entries[0] = {"past", view(counting(DType::Float32, 4), 3, {2}, {1})};
  EXPECT_THROW_MSG(writeStateDict(d, "archive"), std::invalid_argument,
                   "tensor 'past' does not fit its storage");
}

struct Hostile {
  std::string name;
  std::string python;  // leaves the file's bytes in `out`
  std::string message;  // what() contains it
};

std::vector<Hostile> hostile() {
  // The sound baseline that several cases alter in one respect. The fields are name, storage key,
  // storage type, element count, offset, size and stride; 4 floats take the 16 bytes given. It
  // stops short of the closing bracket of craft() so that a case can append keyword arguments.
  const std::string w4 = "[('w', '0', 'FloatStorage', 4, 0, (4,), (1,))], {'0': bytes(16)}";
  // Several numbers sit just past a limit. Size (2, 3) with stride (3, 1) ends at element 1 * 3 +
  // 2 * 1 = 5, which 5 elements do not have. Strides of 2**62 add up to 2**63, past int64.
  // 1006632960 floats are 0xF0000000 bytes, so count and claimed size agree and the compression
  // ratio has to give the file away. (1 << 26) + 1 floats exceed the cap of 2**28 bytes by 4; the
  // two storages that break it together, 2**27 and 2**27 + 8 bytes, are under it alone.
  return {
      {"os.system called from the pickle",
       "out = craft([], {}, pkl=evil(os.system, ('true',)))", "global 'posix.system' is forbidden"},
      {"eval called from the pickle", "out = craft([], {}, pkl=evil(eval, ('1',)))",
       "global '__builtin__.eval' is forbidden"},
      {"a storage type called directly",
       "out = craft([], {}, pkl=evil(torch.FloatStorage, (3,)))",
       "calling 'torch.FloatStorage' is not allowed"},
      {"bfloat16 elements",
       "out = craft([('w', '0', 'BFloat16Storage', 2, 0, (2,), (1,))], {'0': bytes(4)})",
       "the weights file holds bfloat16 elements (torch.BFloat16Storage), an element type that is "
       "not supported; supported: float32, float64, float16, int64, int32, int16, int8, uint8, "
       "bool"},
      {"complex elements, as the tensor library writes them",
       "out = save(OrderedDict(w=torch.ones(3, dtype=torch.complex64)))",
       "the weights file holds complex64 elements (torch.ComplexFloatStorage), an element type "
       "that is not supported"},
      {"bfloat16 elements, as the tensor library writes them",
       "out = save(OrderedDict(w=torch.ones(3, dtype=torch.bfloat16)))",
       "the weights file holds bfloat16 elements (torch.BFloat16Storage)"},
      {"a function of the tensor library called from the pickle",
       "out = craft([], {}, pkl=evil(torch.load, ('x',)))", "global 'torch.serialization.load' is forbidden"},
      {"storage shorter than its numel",
       "out = craft([('w', '0', 'FloatStorage', 10, 0, (10,), (1,))], {'0': bytes(36)})",
       "storage '0' of 10 float32 elements needs 40 bytes; its entry holds 36"},
      {"offset past the end",
       "out = craft([('w', '0', 'FloatStorage', 4, 5, (0,), (1,))], {'0': bytes(16)})",
       "tensor of size (0,) and stride (1,) at offset 5 does not fit its storage '0' of 4 "
       "elements"},
      {"view reaching past the end",
       "out = craft([('w', '0', 'FloatStorage', 5, 0, (2, 3), (3, 1))], {'0': bytes(20)})",
       "tensor of size (2, 3) and stride (3, 1) at offset 0 does not fit its storage '0' of 5 "
       "elements"},
      {"view whose extent overflows",
       "out = craft([('w', '0', 'FloatStorage', 4, 0, (2, 2), (2**62, 2**62))], {'0': bytes(16)})",
       "does not fit its storage '0' of 4 elements"},
      {"numel beyond memory", "out = craft([('w', '0', 'FloatStorage', 2**62, 0, (1,), (1,))], {})",
       "storage '0' is too big"},
      {"numel of terabytes over a small entry",
       "out = craft([('w', '0', 'FloatStorage', 2**40, 0, (1,), (1,))], {'0': bytes(16)})",
       "storage '0' of 1099511627776 float32 elements needs 4398046511104 bytes; its entry holds "
       "16"},
      {"negative numel", "out = craft([('w', '0', 'FloatStorage', -1, 0, (0,), (1,))], {})",
       "storage '0' has an invalid size"},
      {"one key named with two types",
       "out = craft([('a', '0', 'FloatStorage', 4, 0, (4,), (1,)),"
       " ('b', '0', 'IntStorage', 4, 0, (4,), (1,))], {'0': bytes(16)})",
       "storage '0' is named with different types or sizes"},
      {"missing storage entry", "out = craft(" + w4 + ", omit=('data/0',))",
       "weights file has no entry for storage '0'"},
      {"deflate bomb: size beyond any ratio",
       "b = craft([('w', '0', 'FloatStorage', 1006632960, 0, (1,), (1,))],"
       " {'0': bytes(1 << 20)}, compress=zipfile.ZIP_DEFLATED)\n"
       "out = set_size(b, 'archive/data/0', 0xF0000000)",
       "more than deflate can give"},
      {"deflate bomb: a storage of just over the cap in a small file",
       "out = craft([('w', '0', 'FloatStorage', (1 << 26) + 1, 0, (1,), (1,))],"
       " {'0': bytes((1 << 28) + 4)}, compress=zipfile.ZIP_DEFLATED)",
       "storage '0' of 67108865 float32 elements would bring the weights file's storages past the "
       "268435456 bytes a weights file may hold"},
      {"storages over the cap together",
       "out = craft([('a', '0', 'FloatStorage', 1 << 25, 0, (1,), (1,)),"
       " ('b', '1', 'DoubleStorage', (1 << 24) + 1, 0, (1,), (1,))],"
       " {'0': bytes(1 << 27), '1': bytes((1 << 27) + 8)}, compress=zipfile.ZIP_DEFLATED)",
       "storage '1' of 16777217 float64 elements would bring the weights file's storages past"},
      {"deflate stream longer than its entry claims",
       "b = craft([('w', '0', 'FloatStorage', 10, 0, (10,), (1,))],"
       " {'0': bytes(1 << 20)}, compress=zipfile.ZIP_DEFLATED)\n"
       "out = set_size(b, 'archive/data/0', 40)",
       "weights file entry holds more data than it claims"},
      {"damaged storage bytes", "out = flip(craft(" + w4 + "), 'archive/data/0', 3)",
       "checksum mismatch"},
      {"TorchScript archive", "out = jit_bytes()", "this is a TorchScript archive"},
      {"legacy format", "out = save(OrderedDict(w=torch.ones(2)), legacy=True)",
       "the legacy (pre-zip) weights format is not supported"},
      {"big-endian file", "out = craft(" + w4 + ", extra={'byteorder': b'big'})",
       "the weights file is big-endian"},
      {"no version record", "out = craft(" + w4 + ", omit=('version',))", "no version record"},
      {"no data.pkl", "out = craft(" + w4 + ", omit=('data.pkl',))", "it has no data.pkl"},
      {"not a zip", "out = b'PK not really'", "not a zip archive"},
      {"empty file", "out = b''", "not a weights file"},
      {"a list instead of a state dict",
       "out = craft([], {}, pkl=pickle.dumps([1, 2], protocol=2))",
       "the weights file holds a list, not a state dict"},
      {"a checkpoint dict with plain entries",
       "out = craft([], {}, pkl=pickle.dumps(OrderedDict(epoch=3), protocol=2))",
       "state dict entry 'epoch' is a int, not a tensor"},
  };
}

TEST(WeightsFile, HostileFilesFailBeforeAnythingIsAllocated) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  test::PyOracle oracle;
  const auto all = hostile();
  for (const auto& h : all) oracle.add("torch_bytes", {h.python});
  auto answers = oracle.run();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    // The script must have made its file: an error in Python must not pass for a refusal.
    ASSERT_TRUE(answers[i].ok) << answers[i].error;
    try {
      readStateDict(answers[i].bytes);
      ADD_FAILURE() << "read without an error";
    } catch (const WeightsFileError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(all[i].message));
    } catch (const pickle::UnpicklingError& e) {
      // Either of the two types counts, as the table fixes the text and not the type; a third type
      // escapes both handlers and fails the test.
      EXPECT_THAT(e.what(), testing::HasSubstr(all[i].message));
    }
  }
}

}  // namespace
}  // namespace tavixsdk::utils::weights
