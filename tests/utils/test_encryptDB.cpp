#include "tavixsdk/utils/encryptDB.h"

#include <filesystem>
#include <random>
#include <sstream>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tests/support/support.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class Store : public ::testing::Test {
 protected:
  const std::string password = kitSetting("store_password");
  test::TempDir dir;

  // Entries as a real store holds them, plus every plain kind an entry may be.
  static EncryptDB filled(bool compress) {
    EncryptDB db(compress);
    db.add_data("depth-240x144.onnx", Value::bytes(randomBytes(300001, 1)));
    db.add_data("模型-说明", Value("深度网络, not trained"));
    db.add_data(std::string("nul\0key", 7), Value::bytes(std::string("\0\x80\xff", 3)));
    db.add_data("count", Value(7));
    db.add_data("scale", Value(-0.025));
    db.add_data("flags", Value::list({true, Value(), Value::tuple({1, "x"})}));
    db.add_data("nested", Value::dict({{"a", Value::bytes("b")}, {"z", 1.5}}));
    return db;
  }

  fs::path saved(const EncryptDB& db, const std::string& name = "s.edb") {
    const fs::path p = dir.path() / name;
    test::StdoutCapture out;
    db.save(p.string());
    EXPECT_EQ(out.text(), "数据已加密并保存到: " + p.string() + "\n");
    return p;
  }

  static void expectSame(const EncryptDB& a, const EncryptDB& b) {
    ASSERT_EQ(a.keys(), b.keys());
    for (const auto& k : a.keys()) EXPECT_TRUE(identical(a.read_data(k), b.read_data(k))) << k;
  }
};

TEST_F(Store, WithoutPathIsEmptyAndTouchesNothing) {
  for (const auto& path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EncryptDB db(false, path, std::nullopt);
    EXPECT_TRUE(db.keys().empty());
    EXPECT_FALSE(db.compressed());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Store, SaveLoadRoundTripsOrderAndBytesWithEitherCompression) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    const EncryptDB db = filled(compress);
    const fs::path p = saved(db);
    test::StdoutCapture quiet;  // load prints nothing
    EncryptDB back(compress, p.string(), password);
    EXPECT_EQ(quiet.text(), "");
    expectSame(db, back);
    const std::string payload = openEnvelope(readFileBytes(p), password);
    EXPECT_EQ(fs::file_size(p), payload.size() + 44);
    // Uncompressed, the payload is the pickled map itself.
    if (!compress) {
      EXPECT_EQ(payload, pickle::dumps(Value::dict(db.data())));
    }
  }
}

TEST_F(Store, EverySaveHasFreshSaltAndNonce) {
  const EncryptDB db = filled(false);
  const std::string a = readFileBytes(saved(db, "a"));
  const std::string b = readFileBytes(saved(db, "b"));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t region : {0, 16, 28, 44}) EXPECT_NE(a.substr(region, 12), b.substr(region, 12));
  expectSame(EncryptDB(false, (dir.path() / "a").string(), password),
             EncryptDB(false, (dir.path() / "b").string(), password));
}

TEST_F(Store, EmptyMapIsEnvelopeOfEmptyPickledDict) {
  const fs::path p = saved(EncryptDB());
  EXPECT_EQ(fs::file_size(p), 44 + pickle::dumps(Value::dict()).size());
  EXPECT_TRUE(EncryptDB(false, p.string(), password).keys().empty());
}

// Every failing load leaves the map as it was.
TEST_F(Store, FailedLoadsLeaveTheMap) {
  EncryptDB plain = filled(false);
  const fs::path p = saved(plain);
  const std::string good = readFileBytes(p);
  EncryptDB packed = filled(true);
  const fs::path pz = saved(packed, "z.edb");

  EncryptDB target;
  target.add_data("C", Value::bytes("kept"));
  auto expectKept = [&] {
    ASSERT_EQ(target.keys(), std::vector<std::string>{"C"});
    EXPECT_EQ(target.read_data("C").asBytes(), "kept");
  };

  EXPECT_THROW(target.load(p.string(), password + "x"), AuthenticationError);
  expectKept();
  EXPECT_THROW(target.load(pz.string(), password), pickle::UnpicklingError);  // compressed, read plain
  expectKept();
  EncryptDB ztarget(true);
  ztarget.add_data("C", Value::bytes("kept"));
  EXPECT_THROW_MSG(ztarget.load(p.string(), password), std::runtime_error,
                   "Error -3 while decompressing data: incorrect header check");
  EXPECT_EQ(ztarget.keys(), std::vector<std::string>{"C"});
  EXPECT_THROW(target.load((dir.path() / "missing").string(), password), OSError);
  expectKept();

  // One changed byte anywhere (salt, nonce, tag, ciphertext start, middle, end).
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{30}, std::size_t{44},
                         good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    const auto q = dir.write("bad", bad);
    EXPECT_THROW(target.load(q.string(), password), AuthenticationError) << at;
    expectKept();
  }
  // 43 bytes fail before any decryption; 44 carry an empty ciphertext.
  EXPECT_THROW(target.load(dir.write("43", good.substr(0, 43)).string(), password),
               std::invalid_argument);
  EXPECT_THROW(target.load(dir.write("44", good.substr(0, 44)).string(), password),
               AuthenticationError);
  expectKept();

  EXPECT_THROW(EncryptDB(false, p.string(), password + "x"), AuthenticationError);
}

TEST_F(Store, PathWithoutPasswordFailsBeforeOpening) {
  EXPECT_THROW_MSG(EncryptDB(false, (dir.path() / "does-not-exist").string(), std::nullopt),
                   std::invalid_argument, "password must be str, not NoneType");
}

TEST_F(Store, LoadReplacesTheWholeMapInFileOrder) {
  EncryptDB ab;
  ab.add_data("A", Value::bytes("a"));
  ab.add_data("B", Value::bytes("b"));
  const fs::path p = saved(ab);
  EncryptDB target;
  target.add_data("C", Value::bytes("c"));
  target.load(p.string(), password);
  EXPECT_EQ(target.keys(), (std::vector<std::string>{"A", "B"}));
}

// Payloads a store never holds are refused, whoever sealed them.
TEST_F(Store, RefusesPayloadsThatAreNotPlainMaps) {
  struct Case {
    const char* name;
    Value payload;
    const char* message;  // nullptr: the pickle reader's refusal
  };
  const Case cases[] = {
      {"list", Value::list({Value::bytes("x")}), "model store payload must be a dict with str keys, not list"},
      {"int keys", Value::dict({{1, Value::bytes("x")}}),
       "model store payload must be a dict with str keys, not int keys"},
      {"array", Value::dict({{"a", Value(NDArray(DType::Float32, {2, 3}))}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir.write("odd", sealEnvelope(pickle::dumps(c.payload), password));
    EncryptDB target;
    target.add_data("C", Value::bytes("c"));
    if (c.message) {
      EXPECT_THROW_MSG(target.load(p.string(), password), std::invalid_argument, c.message);
    } else {
      EXPECT_THROW_MSG(target.load(p.string(), password), pickle::UnpicklingError,
                       "global 'numpy.core.multiarray._reconstruct' is forbidden");
    }
    EXPECT_EQ(target.keys(), std::vector<std::string>{"C"});
  }
}

TEST_F(Store, SavingAlwaysSealsWithTheStorePassword) {
  TAVIX_REQUIRE_PYTHON();
  // A store sealed elsewhere under another password opens with that password
  // and is saved under the store password.
  const std::string other = password + "-other";
  const auto blob = test::PyOracle::ask("pickle", {"{'k': b'v'}"});
  ASSERT_TRUE(blob.ok) << blob.error;
  const auto sealed = test::PyOracle::ask("encrypt", {other, blob.bytes});
  ASSERT_TRUE(sealed.ok) << sealed.error;
  EncryptDB db(false, dir.write("other.edb", sealed.bytes).string(), other);
  const fs::path p = saved(db, "resealed.edb");
  EXPECT_THROW(EncryptDB(false, p.string(), other), AuthenticationError);
  EXPECT_EQ(EncryptDB(false, p.string(), password).read_data("k").asBytes(), "v");
}

// CPython (pickle, zlib, cryptography) is the independent reader and writer.
TEST_F(Store, InteroperatesWithCPython) {
  TAVIX_REQUIRE_PYTHON();
  const std::string expr =
      "{'multi-160x96.rknn': bytes(range(256)) * 3, 'model_card': 'analytic, 未训练', "
      "'n': 3, 'f': 0.5, 't': (1, None, True), 'l': [b'', 'x'], 'd': {'k': -1}}";
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    // Python seals, we open.
    test::PyOracle py;
    py.add("pickle", {expr});
    auto pickled = py.run().at(0);
    ASSERT_TRUE(pickled.ok) << pickled.error;
    std::string payload = pickled.bytes;
    if (compress) payload = test::PyOracle::ask("zlib_compress", {payload}).bytes;
    const auto sealed = test::PyOracle::ask("encrypt", {password, payload});
    ASSERT_TRUE(sealed.ok) << sealed.error;
    EncryptDB db(compress, dir.write("py.edb", sealed.bytes).string(), password);
    EXPECT_EQ(db.keys(), (std::vector<std::string>{"multi-160x96.rknn", "model_card", "n", "f",
                                                   "t", "l", "d"}));
    EXPECT_EQ(db.read_data("multi-160x96.rknn").asBytes().size(), 768u);
    EXPECT_EQ(db.read_data("model_card").asStr(), "analytic, 未训练");

    // We seal, Python opens and compares.
    const fs::path p = saved(db, "ours.edb");
    auto opened = test::PyOracle::ask("decrypt", {password, readFileBytes(p)});
    ASSERT_TRUE(opened.ok) << opened.error;
    std::string plain = opened.bytes;
    if (compress) plain = test::PyOracle::ask("zlib_decompress", {plain}).bytes;
    const auto check = test::PyOracle::ask("unpickle_check", {expr, plain});
    EXPECT_TRUE(check.ok) << check.error;
  }
}

TEST_F(Store, ReprListsEntriesWithRoundedKilobytes) {
  EXPECT_EQ(EncryptDB().repr(), "EncryptDB(compress=False, 0 items)");
  EncryptDB one(true);
  one.add_data("a", Value::bytes(""));
  EXPECT_EQ(one.repr(), "EncryptDB(compress=True, 1 items)\n  - a : 0 KB");

  struct Case {
    std::size_t bytes;
    const char* shown;
  };
  const Case cases[] = {{0, "0 KB"},    {499, "0 KB"},  {500, "0 KB"},  {501, "1 KB"},
                        {1499, "1 KB"}, {1500, "2 KB"}, {2500, "2 KB"}, {3500, "4 KB"},
                        {1000000, "1000 KB"}};
  EncryptDB db;
  std::string want = "EncryptDB(compress=False, " + std::to_string(std::size(cases) + 2) + " items)";
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(c.bytes);
    db.add_data(key, Value::bytes(std::string(c.bytes, 'x')));
    want += "\n  - " + key + " : " + c.shown;
  }
  db.add_data("说明", Value("文本 stays text"));
  db.add_data("n", Value::list({1, 2.5, Value()}));
  want += "\n  - 说明 : 文本 stays text\n  - n : [1, 2.5, None]";
  std::ostringstream os;
  os << db;
  EXPECT_EQ(os.str(), want);
}

TEST_F(Store, EntryOrderFollowsFirstInsertion) {
  EncryptDB db;
  for (const char* k : {"a", "b", "c"}) db.add_data(k, Value::bytes(k));
  db.add_data("a", Value::bytes("A"));  // replaced in place
  EXPECT_EQ(db.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(db["a"].asBytes(), "A");
  EXPECT_EQ(db.pop("a").asBytes(), "A");
  db.add_data("a", Value::bytes("again"));  // back at the end
  EXPECT_EQ(db.keys(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(Store, MissingKeysAndPop) {
  EncryptDB db;
  db.add_data("x", Value::bytes("1"));
  EXPECT_THROW_MSG(db.read_data("y"), std::out_of_range, "y not found in data");
  EXPECT_THROW_MSG(db["X"], std::out_of_range, "X not found in data");  // case counts
  {
    test::StdoutCapture out;
    EXPECT_THROW_MSG(db.pop("y"), std::out_of_range, "y");
    EXPECT_EQ(out.text(), "y not found in data\n");
  }
  EXPECT_EQ(db.keys().size(), 1u);
  EXPECT_EQ(db.pop("x").asBytes(), "1");
  test::StdoutCapture out;
  EXPECT_THROW_MSG(db.pop("x"), std::out_of_range, "x");
  EXPECT_EQ(out.text(), "x not found in data\n");
}

TEST_F(Store, AddFileStoresExactBytes) {
  const std::string content = randomBytes(4097, 7) + "\r\n\0end";
  const auto f = dir.write("net.onnx", content);
  EncryptDB db;
  db.add_file("one", f);
  db.add_file("two", f);
  EXPECT_EQ(db["one"].asBytes(), content);
  EXPECT_EQ(db["two"].asBytes(), content);
  EXPECT_THROW(db.add_file("three", dir.path() / "missing"), OSError);
  EXPECT_THROW(db.add_file("three", dir.path()), OSError);  // a directory
  EXPECT_EQ(db.keys(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(Store, SaveFileWritesBytesOnlyAndTouchesNothingOnFailure) {
  EncryptDB db;
  db.add_data("net", Value::bytes(std::string("\x08\x07\0onnx", 7)));
  db.add_data("card", Value("text"));
  const fs::path out_path = dir.path() / "out.onnx";

  struct Case {
    const char* key;
    fs::path path;
    const char* error;  // nullptr: OSError
  };
  const Case failures[] = {
      {"missing", out_path, "missing not found in data"},
      {"card", out_path, "a bytes-like object is required, not 'str'"},
      {"net", dir.path() / "no-dir" / "x.onnx", nullptr},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.key);
    test::StdoutCapture out;
    if (!c.error) {
      EXPECT_THROW(db.save_file(c.key, c.path.string()), OSError);
    } else if (std::string(c.key) == "missing") {
      EXPECT_THROW_MSG(db.save_file(c.key, c.path.string()), std::out_of_range, c.error);
    } else {
      EXPECT_THROW_MSG(db.save_file(c.key, c.path.string()), std::invalid_argument, c.error);
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(fs::exists(out_path));
    EXPECT_FALSE(fs::exists(dir.path() / "no-dir"));
  }

  dir.write("out.onnx", "previous, longer content");
  test::StdoutCapture out;
  db.save_file("net", out_path.string());
  EXPECT_EQ(out.text(), "数据已保存到: " + out_path.string() + "\n");
  EXPECT_EQ(readFileBytes(out_path), std::string("\x08\x07\0onnx", 7));
}

}  // namespace
}  // namespace tavixsdk::utils
