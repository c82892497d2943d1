/*
 * Checks the NPY and NPZ readers and writers against numpy, against damaged files, and against
 * archives that inflate to far more than an array may take. In the numpy tests ramp() builds an
 * array in C++ while an expression builds it in Python; requests are queued on an oracle, run
 * together, and looked up by the ids that add() returned. The damage tests write bad headers or
 * patch sizes, CRCs and data bytes of a good archive, then match the error text. Several expected
 * messages contain byte counts that follow from the header padding in npyWith().
 */
#include "tavixsdk/utils/npy.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils::npy {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// An array whose elements count from `start` by `step`, as the matching
// numpy expression of the cases below builds it.
NDArray ramp(DType dtype, std::vector<std::int64_t> shape, double start, double step) {
  // Values are computed in double as start + step * i and cast last, the same arithmetic as the
  // Float64 expressions below, so results can be compared byte for byte. Bool ignores both
  // numbers: elements 1, 4, 7 and so on are true, matching "% 3 == 1". A dtype without a branch
  // fails the test, but the array is still returned.
  NDArray a(dtype, std::move(shape));
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double v = start + step * static_cast<double>(i);
    switch (dtype) {
      case DType::Bool: a.ptr<std::uint8_t>()[i] = (i % 3) == 1; break;
      case DType::UInt8: a.ptr<std::uint8_t>()[i] = static_cast<std::uint8_t>(v); break;
      case DType::Int16: a.ptr<std::int16_t>()[i] = static_cast<std::int16_t>(v); break;
      case DType::Int32: a.ptr<std::int32_t>()[i] = static_cast<std::int32_t>(v); break;
      case DType::Int64: a.ptr<std::int64_t>()[i] = static_cast<std::int64_t>(v); break;
      case DType::Float32: a.ptr<float>()[i] = static_cast<float>(v); break;
      case DType::Float64: a.ptr<double>()[i] = v; break;
      default: ADD_FAILURE() << "no ramp for " << dtype;
    }
  }
  return a;
}

std::string bytesOf(const NDArray& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.nbytes());
}

std::string shapeCsv(const NDArray& a) {
  std::string s;
  for (std::size_t i = 0; i < a.shape().size(); ++i) s += (i ? "," : "") + std::to_string(a.shape()[i]);
  return s;
}

// Checks `a` against the oracle's "np_raw" answer for the same expression.
void expectSameAs(const NDArray& a, const test::OracleAnswer& raw, const std::string& what) {
  // An ASSERT here leaves this helper alone, and the calling test goes on. The answer is one text
  // line with type code and shape, then the raw elements; splitting at the first newline matters
  // because element bytes may hold the value of a newline too. EXPECT_TRUE on the comparison keeps
  // a mismatch from printing the binary data.
  ASSERT_TRUE(raw.ok) << what << ": " << raw.error;
  const std::size_t nl = raw.bytes.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(raw.bytes.substr(0, nl), std::string(dtypeCode(a.dtype())) + " " + shapeCsv(a)) << what;
  EXPECT_TRUE(raw.bytes.substr(nl + 1) == bytesOf(a)) << what << ": elements differ";
}

// The numpy text and the dtype, shape, start and step describe one array twice, so both have to
// change together. The Bool and empty cases leave start and step at 0 because ramp() makes no use
// of them there.
struct Case {
  const char* name;
  const char* numpy;  // the array in numpy
  DType dtype;
  std::vector<std::int64_t> shape;
  double start, step;
};

// Odd, non-square shapes and every element type the FEM data and the
// finger's depth use, plus the degenerate shapes.
const std::vector<Case>& cases() {
  // Built once and kept for the life of the program, so the returned reference stays valid and
  // indices match between the loops of a test.
  static const std::vector<Case> c = {
      {"f4_175x100", "np.arange(17500, dtype='f4').reshape(175, 100) * np.float32(0.25) - np.float32(7)",
       DType::Float32, {175, 100}, -7, 0.25},
      {"f8_3x7x5", "np.arange(105, dtype='f8').reshape(3, 7, 5) * 0.1 + 1e-3", DType::Float64,
       {3, 7, 5}, 1e-3, 0.1},
      {"i4_1d", "np.arange(13, dtype='<i4') * 7 - 40", DType::Int32, {13}, -40, 7},
      {"i8_2100x8", "np.arange(16800, dtype='<i8').reshape(2100, 8) * 131 - 5", DType::Int64,
       {2100, 8}, -5, 131},
      {"u1_odd", "np.arange(33, dtype='u1').reshape(3, 11)", DType::UInt8, {3, 11}, 0, 1},
      {"i2_neg", "np.arange(9, dtype='<i2').reshape(9, 1) * -3", DType::Int16, {9, 1}, 0, -3},
      {"bool", "np.arange(10).reshape(2, 5) % 3 == 1", DType::Bool, {2, 5}, 0, 0},
      {"f8_scalar_0d", "np.array(2.5)", DType::Float64, {}, 2.5, 0},
      {"f4_empty_0x3", "np.zeros((0, 3), dtype='f4')", DType::Float32, {0, 3}, 0, 0},
  };
  return c;
}

TEST(NpyOracle, NumpyReadsWhatWeWriteAndWritesTheSameBytes) {
  TAVIX_REQUIRE_PYTHON();
  test::PyOracle oracle;
  std::vector<std::size_t> check, saved;
  for (const auto& c : cases()) {
    const NDArray a = ramp(c.dtype, c.shape, c.start, c.step);
    // The first request sends our bytes with the expression they should equal, the second asks for
    // numpy's own file of that expression. Two requests are queued per case, so their ids are kept
    // instead of being worked out from i.
    check.push_back(oracle.add("np_load_check", {dumps(a), c.numpy}));
    saved.push_back(oracle.add("np_save", {"save", c.numpy}));
  }
  const auto answers = oracle.run();
  for (std::size_t i = 0; i < cases().size(); ++i) {
    SCOPED_TRACE(cases()[i].name);
    EXPECT_TRUE(answers[check[i]].ok) << answers[check[i]].error;
    ASSERT_TRUE(answers[saved[i]].ok) << answers[saved[i]].error;
    const NDArray a = ramp(cases()[i].dtype, cases()[i].shape, cases()[i].start, cases()[i].step);
    EXPECT_TRUE(answers[saved[i]].bytes == dumps(a)) << "differs from numpy.save";
  }
}

TEST(NpyOracle, WeReadNumpyFilesInEveryLayout) {
  TAVIX_REQUIRE_PYTHON();
  // Fortran order and big-endian data arrive in C order, native bytes.
  const std::vector<std::string> exprs = {
      "np.asfortranarray(np.arange(35, dtype='f4').reshape(7, 5) / 3)",
      "np.asfortranarray(np.arange(60, dtype='<i8').reshape(3, 4, 5) - 30)",
      "np.arange(12, dtype='>f8').reshape(3, 4) * 1.5",
      "np.asfortranarray(np.arange(12, dtype='>i4').reshape(4, 3) - 6)",
      "np.arange(6, dtype='<i4')",
      "np.array(7, dtype='>i8')",
  };
  test::PyOracle oracle;
  std::vector<std::pair<std::size_t, std::size_t>> ids;
  // C++ does not fix which of the two add() calls runs first, so the requests may be queued in
  // either order. The pair holds the right ids regardless: first the saved file, second the raw
  // elements.
  for (const auto& e : exprs) ids.emplace_back(oracle.add("np_save", {"save", e}), oracle.add("np_raw", {e}));
  const auto answers = oracle.run();
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    SCOPED_TRACE(exprs[i]);
    ASSERT_TRUE(answers[ids[i].first].ok) << answers[ids[i].first].error;
    expectSameAs(loads(answers[ids[i].first].bytes), answers[ids[i].second], exprs[i]);
  }
}

TEST(NpzOracle, ArchivesBothWays) {
  TAVIX_REQUIRE_PYTHON();
  const std::string dict =
      "{'node': np.arange(63, dtype='f8').reshape(21, 3) * 0.5, "
      "'KF_indices': np.arange(40, dtype='<i4') % 9, "
      "'élément': np.arange(16, dtype='<i8').reshape(2, 8), "
      "'fort': np.asfortranarray(np.arange(20, dtype='f4').reshape(4, 5))}";
  test::PyOracle oracle;
  const auto stored = oracle.add("np_save", {"savez", dict});
  const auto deflated = oracle.add("np_save", {"savez_compressed", dict});
  std::vector<std::size_t> raws;
  for (const char* k : {"node", "KF_indices", "élément", "fort"}) {
    raws.push_back(oracle.add("np_raw", {dict + "['" + k + "']"}));
  }
  // These arrays and ours_expr below have to stay in step, names included: 21 x 3 doubles in steps
  // of 0.5 are the 63 numbers of node.
  const NamedArrays ours = {{"node", ramp(DType::Float64, {21, 3}, 0, 0.5)},
                            {"top_nodes", ramp(DType::Int64, {700}, 0, 1)},
                            {"weiß", ramp(DType::Float32, {5, 3}, -1, 0.25)}};
  const std::string ours_expr =
      "{'node': np.arange(63, dtype='f8').reshape(21, 3) * 0.5, "
      "'top_nodes': np.arange(700, dtype='<i8'), "
      "'weiß': np.arange(15, dtype='f4').reshape(5, 3) * np.float32(0.25) - np.float32(1)}";
  const auto check_stored = oracle.add("np_load_check", {npzDumps(ours, Compression::Stored), ours_expr});
  const auto check_deflated =
      oracle.add("np_load_check", {npzDumps(ours, Compression::Deflated), ours_expr});
  const auto answers = oracle.run();
  EXPECT_TRUE(answers[check_stored].ok) << answers[check_stored].error;
  EXPECT_TRUE(answers[check_deflated].ok) << answers[check_deflated].error;
  for (auto which : {stored, deflated}) {
    ASSERT_TRUE(answers[which].ok) << answers[which].error;
    const NpzFile z = NpzFile::fromBytes(answers[which].bytes);
    EXPECT_EQ(z.files(), (std::vector<std::string>{"node", "KF_indices", "élément", "fort"}));
    int i = 0;
    for (const char* k : {"node", "KF_indices", "élément", "fort"}) {
      expectSameAs(z[k], answers[raws[i++]], k);
    }
  }
}

TEST(Npy, RoundTripThroughFilesKeepsEverything) {
  test::TempDir dir;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const NDArray a = ramp(c.dtype, c.shape, c.start, c.step);
    // The same path is used for each case, so from the second one on save() has to replace an
    // existing file.
    save(dir.path() / "a.npy", a);
    const NDArray b = load(dir.path() / "a.npy");
    EXPECT_EQ(b.dtype(), a.dtype());
    EXPECT_EQ(b.shape(), a.shape());
    EXPECT_TRUE(bytesOf(a) == bytesOf(b));
  }
  NamedArrays all;
  for (const auto& c : cases()) all.emplace_back(c.name, ramp(c.dtype, c.shape, c.start, c.step));
  savez_compressed(dir.path() / "all.npz", all);
  const NpzFile z = NpzFile::open(dir.path() / "all.npz");
  for (const auto& [key, a] : all) {
    ASSERT_TRUE(z.contains(key));
    EXPECT_TRUE(bytesOf(z[key]) == bytesOf(a)) << key;
  }
  EXPECT_FALSE(z.contains("missing"));
  EXPECT_THROW_MSG(z["KF_data"], std::out_of_range, "KF_data is not a file in the archive");
  // The same archive twice gives the same bytes: nothing depends on the clock.
  EXPECT_EQ(npzDumps(all, Compression::Deflated), npzDumps(all, Compression::Deflated));
  EXPECT_TRUE(NpzFile::fromBytes(npzDumps({})).files().empty());
}

TEST(Npy, WriterRefusesWhatNumpyCannotName) {
  EXPECT_THROW_MSG(npzDumps({{"a", NDArray()}, {"a", NDArray()}}), std::invalid_argument,
                   "Repeated NPZ key 'a'");
  EXPECT_THROW_MSG(npzDumps({{"", NDArray()}}), std::invalid_argument, "NPZ keys must not be empty");
  test::TempDir dir;
  // A file that does not exist is an OSError, kept apart from the std::invalid_argument that bad
  // content raises.
  EXPECT_THROW(load(dir.path() / "missing.npy"), OSError);
  EXPECT_THROW(NpzFile::open(dir.path() / "missing.npz"), OSError);
}

// An NPY file of the given version with `header` as its dictionary text
// (padded as numpy pads it) followed by `data`.
std::string npyWith(const std::string& header, const std::string& data, int version = 1) {
  // The prefix is 6 magic bytes, 2 version bytes and a length of 2 bytes (version 1) or 4
  // (others), so 10 - 2 + len_bytes is 10 or 12. Spaces are added until prefix, text and newline
  // fill a multiple of 64. The text of kF8x2 has 57 characters: 10 + 57 + 1 = 68, so 60 spaces
  // bring it to 128 and the stated length is 118.
  std::string h = header;
  const std::size_t len_bytes = version == 1 ? 2 : 4;
  while ((10 - 2 + len_bytes + h.size() + 1) % 64 != 0) h += ' ';
  h += '\n';
  std::string out = "\x93NUMPY"s + static_cast<char>(version) + '\0';
  // The length goes out low byte first and counts the padding and the newline: 118 becomes the
  // bytes 0x76 0x00.
  for (std::size_t i = 0; i < len_bytes; ++i) out += static_cast<char>((h.size() >> (8 * i)) & 0xFF);
  return out + h + data;
}

const std::string kF8x2 = "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }";

struct Malformed {
  const char* name;
  std::string bytes;
  std::string message;
};

// Every case must fail with std::invalid_argument and exactly this text, and
// (under ASan) without reading or allocating beyond what the file holds.
std::vector<Malformed> malformedNpy() {
  const std::string d16(16, '\1');
  // Cut at 40 bytes: 10 of prefix leave 30 of the 118 header bytes, the numbers in the message.
  std::string truncated = npyWith(kF8x2, d16).substr(0, 40);
  // The s suffix matters in these literals, as a plain C string would end at the embedded zero
  // byte. The length field of long_header is 2^32 - 1; that of v2_claims_more reads 0x1000 = 4096,
  // with 8 bytes of text behind it.
  std::string long_header = "\x93NUMPY\x02\x00"s + "\xff\xff\xff\xff"s + "{";
  std::string v2_claims_more = "\x93NUMPY\x02\x00"s + "\x00\x10\x00\x00"s + "{'descr'";
  // Many entries pair one wrong header feature with the 16 bytes that fit shape (2,), so that the
  // header is what fails. The overflow case multiplies 2^32 by 2^32, which is 2^64 and would wrap
  // to 0 in unchecked 64-bit arithmetic. The no-data case asks for 2^40 bytes, which fits 64 bits
  // and has to be turned down by comparing it with the 0 bytes present.
  return {
      {"empty", "", "Not an NPY file: the magic string is missing"},
      {"no_magic", "\x93NUMPZ\x01\x00\x10\x00"s, "Not an NPY file: the magic string is missing"},
      {"version_4", "\x93NUMPY\x04\x00\x10\x00"s, "Unsupported NPY format version 4.0"},
      {"length_missing", "\x93NUMPY\x02\x00\x10"s, "NPY file is truncated: the header length is missing"},
      {"truncated_header", truncated, "NPY file is truncated: the header needs 118 bytes, 30 remain"},
      {"huge_header_length", long_header, "NPY header length 4294967295 exceeds the 10000 bytes allowed"},
      {"header_beyond_data", v2_claims_more, "NPY file is truncated: the header needs 4096 bytes, 8 remain"},
      {"shape_mismatch", npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }", d16),
       "NPY data holds 16 bytes, but shape (3, 4) of float64 needs 96"},
      {"trailing_bytes", npyWith(kF8x2, d16 + "x"), "NPY data holds 17 bytes, but shape (2,) of float64 needs 16"},
      {"object_dtype", npyWith("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }", d16),
       "Object arrays cannot be loaded when allow_pickle=False"},
      {"huge_shape_overflow",
       npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296), }", d16),
       "NPY shape (4294967296, 4294967296) is too large"},
      {"huge_shape_no_data", npyWith("{'descr': '|u1', 'fortran_order': False, 'shape': (1099511627776,), }", ""),
       "NPY data holds 0 bytes, but shape (1099511627776,) of uint8 needs 1099511627776"},
      {"shape_digits_overflow",
       npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999999,), }", d16),
       "NPY header is not valid: a shape entry does not fit in 64 bits"},
      {"negative_shape", npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (-2,), }", d16),
       "NPY header is not valid: shape must be a tuple of non-negative integers"},
      {"shape_not_tuple", npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (2), }", d16),
       "NPY header is not valid: shape must be a tuple"},
      {"missing_key", npyWith("{'descr': '<f8', 'shape': (2,), }", d16),
       "NPY header is not valid: the keys must be 'descr', 'fortran_order' and 'shape'"},
      {"extra_key", npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x': 1}", d16),
       "NPY header is not valid: unexpected key 'x'"},
      {"repeated_key", npyWith("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False, 'shape': (2,)}", d16),
       "NPY header is not valid: repeated key 'descr'"},
      {"text_after", npyWith(kF8x2 + " 1", d16), "NPY header is not valid: text after the dictionary"},
      {"order_not_bool", npyWith("{'descr': '<f8', 'fortran_order': 0, 'shape': (2,), }", d16),
       "NPY header is not valid: fortran_order must be True or False"},
      {"structured", npyWith("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (2,), }", d16),
       "Structured NPY arrays are not supported"},
      {"unicode_dtype", npyWith("{'descr': '<U2', 'fortran_order': False, 'shape': (2,), }", d16),
       "Unsupported NPY element type '<U2'"},
      {"pipe_on_wide_type", npyWith("{'descr': '|f8', 'fortran_order': False, 'shape': (2,), }", d16),
       "Unsupported NPY element type '|f8'"},
      {"complex", npyWith("{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }", d16),
       "Unsupported NPY element type '<c16'"},
      {"non_ascii", npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), '\xe9': 1}", d16),
       "NPY header is not valid: non-ASCII or control character"},
      {"unterminated", npyWith("{'descr': '<f8", d16), "NPY header is not valid: unterminated string"},
  };
}

TEST(NpyMalformed, EachCaseFailsCleanly) {
  for (const auto& c : malformedNpy()) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(loads(c.bytes), std::invalid_argument, c.message);
  }
}

// Offsets of the size fields of the first member's local header and of its
// central directory entry.
void patchSizes(std::string& zip, std::uint32_t comp, std::uint32_t size) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The first match of a signature is taken, which suits archives of one member whose data does
  // not contain those four bytes. Local and central copies get the same values, so they agree with
  // each other and it is the data that contradicts them. Bytes are overwritten in place, so the
  // offsets stored in the archive stay true.
  const std::size_t local = zip.find("PK\x03\x04");
  const std::size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  put(local + 18, comp);
  put(local + 22, size);
  put(central + 20, comp);
  put(central + 24, size);
}

// A one-member archive written by libzip itself, with any content.
std::string zipOf(const std::string& name, const std::string& content, zip_int32_t method = ZIP_CM_STORE) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  // zip_open_from_source takes over the reference to sink, and zip_close releases it. The extra
  // reference taken here keeps the buffer alive to be read back below, and zip_source_free drops
  // it at the end.
  zip_source_keep(sink);
  // libzip does not copy the content: with the last argument of zip_source_buffer at 0 it does not
  // own it either, and it reads it during zip_close. The caller's string has to live until then.
  const zip_int64_t idx =
      zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), method, 0);
  EXPECT_EQ(zip_close(z), 0) << zip_strerror(z);
  zip_source_open(sink);
  zip_source_seek(sink, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(zip_source_tell(sink)), '\0');
  zip_source_seek(sink, 0, SEEK_SET);
  zip_source_read(sink, out.data(), out.size());
  zip_source_close(sink);
  zip_source_free(sink);
  zip_error_fini(&error);
  return out;
}

TEST(NpzMalformed, EachCaseFailsCleanly) {
  const NamedArrays one = {{"KF_indptr", ramp(DType::Int32, {6301}, 0, 3)}};
  const std::string stored = npzDumps(one, Compression::Stored);
  const std::string deflated = npzDumps(one, Compression::Deflated);
  const std::size_t npy_size = dumps(one[0].second).size();

  struct ZipCase {
    const char* name;
    std::string bytes;
    std::string message_start;  // libzip's own words may follow
  };
  std::vector<ZipCase> cases;
  cases.push_back({"not_a_zip", "PK not really", "Not a valid NPZ archive: "});
  cases.push_back({"truncated_archive", stored.substr(0, stored.size() / 2), "Not a valid NPZ archive: "});
  {
    std::string s = stored;
    s[s.find("\x93NUMPY") + 200] ^= 0x55;  // a data byte: the CRC no longer fits
    cases.push_back({"crc_mismatch", s, "Cannot read member KF_indptr.npy: "});
  }
  {
    std::string s = stored;
    patchSizes(s, static_cast<std::uint32_t>(npy_size), static_cast<std::uint32_t>(npy_size + 64));
    cases.push_back({"stored_sizes_differ", s, "Member KF_indptr.npy is stored, but its sizes differ"});
  }
  {
    std::string s = deflated;
    const std::size_t central = s.find("PK\x01\x02");
    std::uint32_t comp = 0;
    // Rebuilds the compressed size from its low-byte-first field, starting with the top byte.
    // patchSizes writes it back as it was, so the uncompressed size is the one thing that changes.
    for (int i = 3; i >= 0; --i) comp = (comp << 8) | static_cast<unsigned char>(s[central + 20 + i]);
    // This is 15 below 0xFFFFFFFF, the value that points to a zip64 extra field, so the claim is
    // read as a plain size of 4294967280 bytes.
    patchSizes(s, comp, 0xFFFFFFF0u);
    cases.push_back({"zip_bomb_claim", s, "Member KF_indptr.npy claims an impossible size"});
  }
  {
    std::string s = deflated;
    const std::size_t central = s.find("PK\x01\x02");
    std::uint32_t comp = 0;
    for (int i = 3; i >= 0; --i) comp = (comp << 8) | static_cast<unsigned char>(s[central + 20 + i]);
    patchSizes(s, comp, static_cast<std::uint32_t>(npy_size + 8));
    cases.push_back({"inflates_short", s,
                     ("Member KF_indptr.npy holds " + std::to_string(npy_size) + " bytes, its entry states " +
                      std::to_string(npy_size + 8))});
  }
  // From here on the archives themselves are well formed and the trouble lies in the member: its
  // NPY content, or a compression method the reader does not take. Errors in the content carry the
  // same text as loads() gives for a bare file.
  cases.push_back({"member_not_npy", zipOf("KF_indptr.npy", "\x93NUMPZ\x01\x00"s),
                   "Not an NPY file: the magic string is missing"});
  cases.push_back({"member_object_array",
                   zipOf("KF_indptr.npy",
                         npyWith("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }",
                                 std::string(8, '\0'))),
                   "Object arrays cannot be loaded when allow_pickle=False"});
  cases.push_back({"member_shape_mismatch",
                   zipOf("KF_indptr.npy", npyWith(kF8x2, std::string(8, '\0')), ZIP_CM_DEFLATE),
                   "NPY data holds 8 bytes, but shape (2,) of float64 needs 16"});
  cases.push_back({"bzip2_member", zipOf("KF_indptr.npy", npyWith(kF8x2, std::string(16, '\0')), ZIP_CM_BZIP2),
                   "Member KF_indptr.npy uses an unsupported compression method"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Opening and reading share the try block because the cases may fail at different points, in
      // fromBytes or on access to the member.
      const NpzFile z = NpzFile::fromBytes(c.bytes);
      (void)z["KF_indptr"];
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message_start));
    }
  }
}

// An NPY file whose data starts `align` bytes into an alignment of 64 (an
// NPY file of numpy before 1.9 pads its header to 16 only): a reader must
// still give an array it can read element by element.
std::string npyUnaligned(const std::string& header, const std::string& data, std::size_t align) {
  // Prefix, text and newline are padded until their sum leaves the remainder align, which has to
  // be below 64 or the loop does not end. The (5, 3) header used below has 59 characters, so
  // unpadded it would end at 10 + 59 + 1 = 70, remainder 6: align 8 takes 2 spaces and data starts
  // at 72, align 3 takes 61 and data starts at 131.
  std::string h = header;
  while ((10 + h.size() + 1) % 64 != align) h += ' ';
  h += '\n';
  std::string out = "\x93NUMPY\x01\x00"s;
  for (int i = 0; i < 2; ++i) out += static_cast<char>((h.size() >> (8 * i)) & 0xFF);
  return out + h + data;
}

// Archives written by Python's zipfile, stored and at several deflate
// levels (0 gives deflate's stored blocks), of members of every layout:
// read whole or streamed, each member is what numpy wrote.
TEST(NpzWhole, PythonsArchivesReadAsNumpyWroteThem) {
  TAVIX_REQUIRE_PYTHON();
  const std::vector<std::string> exprs = {
      "np.arange(17500, dtype='f4').reshape(175, 100) * np.float32(0.25) - np.float32(7)",
      "np.arange(131072, dtype='<f8') * 1.000001",  // a megabyte, many deflate blocks
      "np.arange(12, dtype='>f8').reshape(3, 4) * 1.5",
      "np.asfortranarray(np.arange(35, dtype='f4').reshape(7, 5) / 3)",
      "np.asfortranarray(np.arange(12, dtype='>i4').reshape(4, 3) - 6)",
      "np.arange(33, dtype='u1').reshape(3, 11)",
      "np.array(7, dtype='>i8')",
      "np.zeros((0, 3), dtype='f4')",
  };
  test::PyOracle numpy;
  std::vector<std::pair<std::size_t, std::size_t>> ids;
  for (const auto& e : exprs) ids.emplace_back(numpy.add("np_save", {"save", e}), numpy.add("np_raw", {e}));
  const auto saved = numpy.run();
  // Members named as the force model's are, one of them not ASCII.
  std::vector<std::string> members;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    ASSERT_TRUE(saved[ids[i].first].ok) << saved[ids[i].first].error;
    // Key i belongs to expression i, and the unaligned members follow after those; the comparison
    // below tells them apart by i < exprs.size().
    keys.push_back(i == 3 ? "élément_" + std::to_string(i) : "KF_" + std::to_string(i));
    members.push_back(saved[ids[i].first].bytes);
  }
  const NDArray odd = ramp(DType::Float64, {5, 3}, -2, 0.375);
  // For 8-byte elements 3 and 44 leave the data misaligned within the file, while 8 and 16 are
  // multiples of the element size but short of 64.
  for (std::size_t align : {3, 8, 16, 44}) {
    keys.push_back("unaligned_" + std::to_string(align));
    members.push_back(npyUnaligned("{'descr': '<f8', 'fortran_order': False, 'shape': (5, 3), }", bytesOf(odd), align));
  }
  // A second oracle is needed because its requests contain the files that the first run returned.
  test::PyOracle zipfile;
  std::vector<std::size_t> archives;
  const std::vector<std::string> methods = {"stored", "deflated0", "deflated1", "deflated6", "deflated9"};
  for (const auto& m : methods) {
    std::vector<std::string> fields{m};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      fields.push_back(keys[i] + ".npy");
      fields.push_back(members[i]);
    }
    archives.push_back(zipfile.add("zip_members", fields));
  }
  const auto zipped = zipfile.run();
  for (std::size_t a = 0; a < methods.size(); ++a) {
    SCOPED_TRACE(methods[a]);
    ASSERT_TRUE(zipped[archives[a]].ok) << zipped[archives[a]].error;
    const NpzFile z = NpzFile::fromBytes(zipped[archives[a]].bytes);
    // Every other member first, then in order: each read stands alone.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = pass; i < keys.size(); i += 2) {
        SCOPED_TRACE(keys[i]);
        const NDArray got = z[keys[i]];
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.data()) % got.itemsize(), 0u) << "misaligned elements";
        if (i < exprs.size()) {
          expectSameAs(got, saved[ids[i].second], exprs[i]);
        } else {
          EXPECT_EQ(got.shape(), odd.shape());
          EXPECT_EQ(bytesOf(got), bytesOf(odd));
        }
      }
    }
  }
}

// The CRC fields of the first member, local and central.
void patchCrc(std::string& zip, std::uint32_t crc) {
  for (std::size_t at : {zip.find("PK\x03\x04") + 14, zip.find("PK\x01\x02") + 16}) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
}

std::uint32_t fieldLE(const std::string& zip, std::size_t at) {
  // The cast to unsigned char keeps a byte of 0x80 or above from being sign-extended over the
  // higher bits. Four bytes are read, so a caller after a 2-byte field has to mask with 0xFFFF.
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
  return v;
}

// Members whose entry agrees with the size their header declares, damaged
// in what only reading the data shows, fail with the same words whichever
// way they are read; none gives an array.
TEST(NpzWhole, DamagedMembersFailAsTheStreamingReadSays) {
  const std::string data = bytesOf(ramp(DType::Float64, {1000}, 3, 0.7));
  const std::string npy = npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (1000,), }", data);
  const auto more = npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (1001,), }", data);
  const auto less = npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (999,), }", data);
  const auto over_cap = npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                                    std::to_string(kMaxArrayBytes / 8 + 1) + ",), }",
                                data);
  // The headers for 999, 1000 and 1001 elements pad to the same 128 bytes, so with the same data
  // these files are 128 + 8000 = 8128 bytes long. One element more or less in the header is
  // matched by n + 8 or n - 8 in the entry.
  const auto n = static_cast<std::uint32_t>(npy.size());
  struct Damage {
    std::string name;
    std::string bytes;
    std::string message_start;  // libzip's own words may follow
  };
  std::vector<Damage> cases;
  for (const zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    const bool stored = method == ZIP_CM_STORE;
    const std::string kind = stored ? "stored_" : "deflated_";
    const std::string good = zipOf("m.npy", npy, method);
    const std::uint32_t comp = fieldLE(good, good.find("PK\x01\x02") + 20);
    const std::uint32_t crc = fieldLE(good, good.find("PK\x01\x02") + 16);
    {
      std::string s = good;
      patchCrc(s, crc ^ 0x00800000u);
      cases.push_back({(kind + "crc_wrong"), s, "Cannot read member m.npy: CRC error"});
    }
    {
      std::string s = good;
      const std::size_t local = s.find("PK\x03\x04");
      // Member data begins after the 30 fixed bytes of the local header, the name and the extra
      // field, whose 2-byte lengths sit at offsets 26 and 28. With the 5 characters of m.npy and
      // no extra field that is 35 bytes in. In the stored member the flipped bit is in byte 4064
      // of 8128, well past the NPY header, so it damages an element.
      const std::size_t start = local + 30 + (fieldLE(s, local + 26) & 0xFFFF) + (fieldLE(s, local + 28) & 0xFFFF);
      s[start + comp / 2] ^= 0x10;  // the middle of the data
      cases.push_back({(kind + "data_damaged"), s, "Cannot read member m.npy: "});
    }
    {
      // The header declares one element more than the data holds, and the
      // entry agrees with the header.
      std::string s = zipOf("m.npy", more, method);
      const std::uint32_t c = fieldLE(s, s.find("PK\x01\x02") + 20);
      // A stored member gets both sizes raised, since they have to be equal; a deflated one keeps
      // its true compressed size c, and its stream ends 8 bytes before the stated 8136.
      patchSizes(s, stored ? n + 8 : c, n + 8);
      cases.push_back({(kind + "holds_less_than_declared"), s,
                       // A stored member's entry reaching past its data is
                       // refused with the archive.
                       stored ? "Not a valid NPZ archive: "
                              : "Member m.npy holds " + std::to_string(n) + " bytes, its entry states " +
                                    std::to_string(n + 8)});
    }
    {
      // One element less, the entry again agreeing with the header.
      std::string s = zipOf("m.npy", less, method);
      const std::uint32_t c = fieldLE(s, s.find("PK\x01\x02") + 20);
      // Reading 8120 stored bytes drops the last element, so the sum no longer fits the CRC of the
      // full 8128. The deflated stream still has 8 bytes to give once the stated size is reached.
      patchSizes(s, stored ? n - 8 : c, n - 8);
      cases.push_back({(kind + "holds_more_than_declared"), s,
                       stored ? "Cannot read member m.npy: CRC error"
                              : "Member m.npy holds more data than its entry states"});
    }
    if (!stored) {
      // The stream cut short: its entry names half of it.
      std::string s = good;
      patchSizes(s, comp / 2, n);
      cases.push_back({"deflated_stream_truncated", s, "Cannot read member m.npy: "});
    }
    {
      std::string s = zipOf("m.npy", over_cap, method);
      const std::uint32_t c = fieldLE(s, s.find("PK\x01\x02") + 20);
      // File size minus data size leaves the header, and kMaxArrayBytes + 8 is the array it
      // declares. The entry thus agrees with the header, and for the deflated member the cap is
      // what has to stop it. The sum has to fit the 32-bit size field.
      const auto declared = static_cast<std::uint32_t>(over_cap.size() - data.size() + kMaxArrayBytes + 8);
      patchSizes(s, stored ? declared : c, declared);
      cases.push_back({(kind + "over_the_cap"), s,
                       stored ? "Not a valid NPZ archive: " : "Member m.npy claims an impossible size"});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const NpzFile z = NpzFile::fromBytes(c.bytes);
      const NDArray a = z["m"];
      ADD_FAILURE() << "no error, an array of " << a.nbytes() << " bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message_start));
    }
  }
}

void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An NPZ archive of one deflated member `name` holding `header` and then
// `zeros` zero bytes, its sizes and CRC true, built without ever holding the
// member: after a full flush deflate starts afresh, so every further MiB of
// zeros deflates to the same bytes, and CRCs of pieces combine.
std::string deflatedZerosNpz(const std::string& name, const std::string& header, std::size_t zeros) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  EXPECT_EQ(zeros % kChunk, 0u);
  const std::string chunk(kChunk, '\0');
  z_stream zs{};
  // Negative window bits ask for a raw deflate stream, the form a zip member holds, without zlib's
  // header and checksum.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const auto deflateOnce = [&](const std::string& in, int flush) {
    // The buffer has room beyond deflateBound for the flush marker, so that one call takes the
    // whole input; the check on avail_in confirms it. The stream state carries over from call to
    // call, so their order matters.
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&zs, flush), Z_STREAM_ERROR);
    EXPECT_EQ(zs.avail_in, 0u);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  // The header is flushed on its own so that the zeros start from an empty history; otherwise the
  // first piece could refer back to it and differ from the next.
  std::string data = deflateOnce(header, Z_FULL_FLUSH);
  const std::string piece = deflateOnce(chunk, Z_FULL_FLUSH);
  EXPECT_EQ(deflateOnce(chunk, Z_FULL_FLUSH), piece);
  for (std::size_t i = 0; i < zeros / kChunk; ++i) data += piece;
  // Empty input with Z_FINISH writes the final block that ends the stream.
  data += deflateOnce("", Z_FINISH);
  deflateEnd(&zs);
  // Two pieces were deflated only to see that they repeat: the stream holds
  // `zeros / kChunk` of them.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  const uLong chunk_crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), kChunk);
  // crc32_combine gives the CRC of two joined pieces from their CRCs and the second length, so 1
  // GiB takes 1024 short steps instead of a pass over the data.
  for (std::size_t i = 0; i < zeros / kChunk; ++i) crc = crc32_combine(crc, chunk_crc, kChunk);
  const std::uint64_t size = header.size() + zeros;

  std::string zip;
  // The 26 bytes from version needed to extra length are the same in the local and the central
  // header. With the signature the local header is 30 bytes; the central one has 2 more before
  // them and 14 after, 46 in total.
  const auto common = [&](std::string& out) {
    putLE(out, 20, 2);    // version needed
    putLE(out, 0, 2);     // flags
    putLE(out, 8, 2);     // deflate
    putLE(out, 0, 2);     // time
    putLE(out, 0x21, 2);  // 1980-01-01
    putLE(out, crc, 4);
    putLE(out, data.size(), 4);
    putLE(out, size, 4);
    putLE(out, name.size(), 2);
    putLE(out, 0, 2);  // extra
  };
  putLE(zip, 0x04034b50, 4);
  common(zip);
  zip += name;
  zip += data;
  const std::size_t central = zip.size();
  putLE(zip, 0x02014b50, 4);
  putLE(zip, 20, 2);  // made by
  common(zip);
  putLE(zip, 0, 2);  // comment
  putLE(zip, 0, 2);  // disk
  putLE(zip, 0, 2);  // internal attributes
  putLE(zip, 0, 4);  // external attributes
  putLE(zip, 0, 4);  // local header offset
  zip += name;
  // Taken before the end record is appended, since it counts the central directory alone. The end
  // record then states one entry twice, for this disk and in total, followed by the directory's
  // size and offset.
  const std::size_t central_size = zip.size() - central;
  putLE(zip, 0x06054b50, 4);
  putLE(zip, 0, 4);  // disks
  putLE(zip, 1, 2);
  putLE(zip, 1, 2);
  putLE(zip, central_size, 4);
  putLE(zip, central, 4);
  putLE(zip, 0, 2);
  return zip;
}

// A file of about a megabyte whose one member inflates to a gigabyte is
// refused from what the member's header declares, before the data is
// inflated; a member whose header declares less than its stream holds stops
// where the declared array ends. Messages name the file and the member.
TEST(NpzBomb, MembersInflateNoFurtherThanTheArrayTheyDeclare) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  struct Bomb {
    const char* name;
    std::string shape;
    std::string message;  // after "<path>: "
  };
  // 134217728 doubles are exactly 1 GiB, and the second shape is one double above the cap. The
  // third declares 8 x 8 = 64 bytes while the stream goes on for 1 GiB, so the declared size
  // passes and the reader has to notice the surplus itself.
  const Bomb bombs[] = {
      {"declares_a_gigabyte", "(134217728,)",
       "Member big.npy declares an array of 1073741824 bytes, more than the " +
           std::to_string(kMaxArrayBytes) + " an array may take"},
      {"declares_just_over_the_cap", "(" + std::to_string(kMaxArrayBytes / 8 + 1) + ",)",
       "Member big.npy declares an array of " + std::to_string(kMaxArrayBytes + 8) +
           " bytes, more than the " + std::to_string(kMaxArrayBytes) + " an array may take"},
      {"declares_64_bytes_holds_a_gigabyte", "(8,)",
       "NPY data holds more than the 64 bytes shape (8,) of float64 needs"},
  };
  test::TempDir dir;
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    const std::string header =
        npyWith("{'descr': '<f8', 'fortran_order': False, 'shape': " + b.shape + ", }", "");
    const fs::path path = dir.path() / ("bombe ü " + std::string(b.name) + ".npz");
    writeFileAtomic(path, deflatedZerosNpz("big.npy", header, kGiB));
    // 1 GiB / 1000 is 1073741 bytes, which leaves about 1048 bytes for each deflated MiB.
    EXPECT_LT(fs::file_size(path), kGiB / 1000);
    // Opening succeeds, as the entry's sizes and CRC are true; the refusal comes on access to the
    // member.
    const NpzFile z = NpzFile::open(path);
    EXPECT_THROW_MSG(z["big"], std::invalid_argument, path.string() + ": " + b.message);
  }
}

// Straight into the array, in either order, the data split across the
// header's read.
TEST(NpzBomb, SmallMembersStillLoadInEitherOrder) {
  NDArray c = ramp(DType::Float64, {3, 5}, 0.5, 1.25);
  const std::string fortran_header =
      npyWith("{'descr': '>f8', 'fortran_order': True, 'shape': (3, 5), }", "");
  std::string fortran_data;
  // Columns in the outer loop lay the elements out in Fortran order, while c is in C order: row 2
  // of column 1 is c's element 2 * 5 + 1 = 11, the value 14.25.
  for (int col = 0; col < 5; ++col) {
    for (int row = 0; row < 3; ++row) {
      const double v = c.ptr<double>()[row * 5 + col];
      char be[8];
      std::memcpy(be, &v, 8);
      // Copying from byte 7 down to 0 turns a little-endian double into the big-endian one that
      // '>f8' announces; it relies on a little-endian host.
      for (int i = 7; i >= 0; --i) fortran_data += be[i];
    }
  }
  const NpzFile z = NpzFile::fromBytes(
      zipOf("f.npy", fortran_header + fortran_data, ZIP_CM_DEFLATE));
  EXPECT_EQ(bytesOf(z["f"]), bytesOf(c));
  const NpzFile s = NpzFile::fromBytes(npzDumps({{"c", c}}, Compression::Deflated));
  EXPECT_EQ(bytesOf(s["c"]), bytesOf(c));
}

}  // namespace
}  // namespace tavixsdk::utils::npy
