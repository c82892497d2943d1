/*
 * Checks the process-wide parameter store against exact values, kinds, listing orders and output
 * text, from plain sets and callbacks through JSON files to per-node views. The tests share one
 * store, so the fixture empties it before each of them, and the file tests add a temporary
 * directory on top of that. Callback tests register handles made by a recorder and compare the
 * lines it gathered, which pins down call order as well as arguments. File tests compare bytes
 * with what Python's json writes, or check that a refused load or save left things as they were.
 */
#include "tavixsdk/relayon/parameter.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/hostile_files.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using test::StdoutCapture;
using test::TempDir;
using utils::Value;

const double kInf = std::numeric_limits<double>::infinity();

// The store is the process's; every test starts from an empty one.
class Parameters : public ::testing::Test {
 protected:
  // The loop walks a returned list, so deleting inside it does not disturb the iteration. Deleting
  // a stored name drops its callbacks too, which matters because they capture locals of the test
  // that registered them. Callbacks on a name that is not stored would survive, so a test that
  // registers some should leave the name set at its end.
  void SetUp() override {
    for (const auto& name : store.list_parameters()) store.delete_parameter(name);
  }
  ParameterServer store;
};

// Records the calls a callback receives.
struct Calls {
  std::vector<std::string> seen;
  // Each call makes a new handle, even for a tag used before, and removal goes by handle. The
  // callback keeps a pointer to this recorder, so the recorder has to outlive any set that can
  // reach it. A line reads tag, name, new value, old value: a first set of cb.rate to 10 gives
  // "first cb.rate 10 None".
  ParameterCallbackHandle handle(std::string tag) {
    return make_parameter_callback(
        [this, tag](const std::string& name, const Value& value, const Value& old) {
          seen.push_back(tag + " " + name + " " + utils::pyRepr(value) + " " + utils::pyRepr(old));
        });
  }
};

TEST_F(Parameters, OneStoreForTheProcess) {
  ParameterServer other;
  EXPECT_TRUE(other == store);
  EXPECT_TRUE(store.set_parameter("shared", 7));
  EXPECT_TRUE(identical(other.get_parameter("shared"), Value(7)));
  EXPECT_TRUE(identical(get_global_parameter("shared"), Value(7)));

  // Absent names give the default; a stored None is a value.
  EXPECT_TRUE(store.get_parameter("missing").isNone());
  EXPECT_TRUE(identical(store.get_parameter("missing", "d"), Value("d")));
  store.set_parameter("none", Value());
  // The stored None wins over the default "d", so a None result alone does not tell an absent name
  // from a stored None; has_parameter does.
  EXPECT_TRUE(store.get_parameter("none", "d").isNone());
  EXPECT_TRUE(store.has_parameter("none"));
  EXPECT_FALSE(store.has_parameter("missing"));
  // Asked twice on purpose of the check: a lookup that inserted the name would answer true the
  // second time.
  EXPECT_FALSE(store.has_parameter("missing"));
}

TEST_F(Parameters, RecordsKeepTheKindAndItsText) {
  // The text follows Python's spelling: 1e-5 becomes 1e-05, true is a bool and not an int, and a
  // one-element tuple keeps its comma. A string on its own is shown bare, but inside a list it is
  // quoted, as in [1, 'a'].
  const struct {
    Value value;
    const char* type;
    const char* str;
  } cases[] = {
      {5, "int", "5 (int)"},
      {3.0, "float", "3.0 (float)"},
      {1e-5, "float", "1e-05 (float)"},
      {"曝光 'x'", "str", "曝光 'x' (str)"},
      {true, "bool", "True (bool)"},
      {Value(), "NoneType", "None (NoneType)"},
      {Value::list({1, "a"}), "list", "[1, 'a'] (list)"},
      {Value::tuple({1}), "tuple", "(1,) (tuple)"},
      {Value::dict({{"k", 1.5}}), "dict", "{'k': 1.5} (dict)"},
  };
  for (const auto& c : cases) {
    const ParameterValue record(c.value);
    EXPECT_EQ(record.type(), c.type);
    EXPECT_EQ(record.str(), c.str);
  }
  EXPECT_EQ(ParameterValue(5).repr(), "ParameterValue(5, type=int)");
  EXPECT_EQ(ParameterValue("abc").repr(), "ParameterValue(abc, type=str)");
  ParameterValue record(5);
  // The kind is taken afresh from the new value, so the record goes from int to str.
  record.set("five");
  EXPECT_EQ(record.type(), "str");

  // A name may change kind freely, silently.
  StdoutCapture capture;
  EXPECT_TRUE(store.set_parameter("gain", 2));
  EXPECT_TRUE(store.set_parameter("gain", "high"));
  EXPECT_TRUE(identical(store.get_parameter("gain"), Value("high")));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(Parameters, NamesKeepTheirFirstPlace) {
  for (const char* name : {"b", "a", "c"}) store.set_parameter(name, 1);
  // Overwriting keeps the place: a stays between b and c. After the delete below, setting it again
  // counts as new and puts it last.
  store.set_parameter("a", 2);
  EXPECT_EQ(store.list_parameters(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(store.delete_parameter("a"));
  EXPECT_FALSE(store.delete_parameter("a"));
  store.set_parameter("a", 3);
  EXPECT_EQ(store.list_parameters(), (std::vector<std::string>{"b", "c", "a"}));

  for (const char* name : {"cam.exposure", "cam.roi.x.min", "camera", "cam", "cam7", "x.cam.y"}) {
    store.set_parameter(name, 0);
  }
  // The prefix is matched as plain text at the start of the name. "cam." leaves out cam, camera
  // and x.cam.y, while "cam" without the dot also takes in camera and cam7.
  EXPECT_EQ(store.list_parameters("cam."), (std::vector<std::string>{"cam.exposure", "cam.roi.x.min"}));
  EXPECT_EQ(store.list_parameters("cam"),
            (std::vector<std::string>{"cam.exposure", "cam.roi.x.min", "camera", "cam", "cam7"}));
  // Three names from the first half plus the six added by the loop.
  EXPECT_EQ(store.list_parameters().size(), 9u);
  // The list is the caller's.
  auto names = store.list_parameters("cam.");
  store.delete_parameter("cam.exposure");
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(Parameters, CallbacksRunOnSetsInOrder) {
  Calls calls;
  const auto first = calls.handle("first");
  const auto second = calls.handle("second");
  store.add_parameter_callback("cb.rate", first);  // before the name exists
  store.add_parameter_callback("cb.rate", second);
  store.add_parameter_callback("cb.rate", first);  // twice: called twice
  store.set_parameter("cb.rate", 10);
  // The silent set still replaces the value, so the callbacks for 30 receive 20 as the old value,
  // not 10.
  store.set_parameter("cb.rate", 20, false);  // stored, nobody told
  store.set_parameter("cb.rate", 30);
  EXPECT_TRUE(identical(store.get_parameter("cb.rate"), Value(30)));
  EXPECT_EQ(calls.seen, (std::vector<std::string>{
                            "first cb.rate 10 None", "second cb.rate 10 None", "first cb.rate 10 None",
                            "first cb.rate 30 20", "second cb.rate 30 20", "first cb.rate 30 20"}));

  // Removal by handle: one registration at a time; an equal function in
  // another handle is another callback.
  calls.seen.clear();
  // Takes away the earliest registration of this handle: first, second, first becomes second,
  // first, which is the order seen for 40.
  store.remove_parameter_callback("cb.rate", first);
  // A fresh handle that behaves the same matches nothing, and neither does a known handle under a
  // name it was not registered for; both calls are quietly ignored.
  store.remove_parameter_callback("cb.rate", calls.handle("first"));
  store.remove_parameter_callback("cb.other", first);
  store.set_parameter("cb.rate", 40);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"second cb.rate 40 30", "first cb.rate 40 30"}));
  calls.seen.clear();
  store.remove_parameter_callback("cb.rate", first);
  store.remove_parameter_callback("cb.rate", second);
  store.set_parameter("cb.rate", 50);
  EXPECT_TRUE(calls.seen.empty());
}

TEST_F(Parameters, AFailingCallbackIsReportedAndTheOthersRun) {
  Calls calls;
  store.add_parameter_callback("fail.x", calls.handle("one"));
  store.add_parameter_callback(
      "fail.x", make_parameter_callback([](const std::string&, const Value&, const Value&) {
        throw std::runtime_error("坏了");
      }));
  // Registering an empty handle is accepted. Calling it throws std::bad_function_call, which is
  // reported like an exception thrown by the callback itself.
  store.add_parameter_callback("fail.x", nullptr);  // not callable: fails when told
  store.add_parameter_callback("fail.x", calls.handle("three"));
  StdoutCapture capture;
  // The set succeeds although two of its four callbacks fail: the value is stored and the return
  // is still true.
  EXPECT_TRUE(store.set_parameter("fail.x", 1));
  // One line for each failure, in registration order. The second ends in the what() text of the
  // standard library's exception, so it depends on that library's wording.
  EXPECT_EQ(capture.text(), "参数回调函数出错: 坏了\n参数回调函数出错: bad_function_call\n");
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"one fail.x 1 None", "three fail.x 1 None"}));
  EXPECT_TRUE(identical(store.get_parameter("fail.x"), Value(1)));
}

TEST_F(Parameters, DeletingDropsTheNamesCallbacks) {
  Calls calls;
  store.add_parameter_callback("del.kept", calls.handle("kept"));
  EXPECT_FALSE(store.delete_parameter("del.kept"));  // not stored: callbacks stay
  store.set_parameter("del.kept", 1);
  EXPECT_TRUE(store.delete_parameter("del.kept"));    // stored: its callbacks go
  // The name exists again but without callbacks, so the recorder still holds just the line for 1.
  store.set_parameter("del.kept", 2);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"kept del.kept 1 None"}));
}

TEST_F(Parameters, CallbacksMayUseTheStore) {
  Calls calls;
  store.add_parameter_callback("re.out", calls.handle("out"));
  ParameterCallbackHandle self;
  // self is captured by reference because it is still empty when the lambda is built; a copy would
  // hold that empty handle and the removal inside would match nothing. The store must not hold a
  // non-recursive lock while it calls back, or the calls made from here would deadlock.
  self = make_parameter_callback([&](const std::string& name, const Value& value, const Value&) {
    // Sees the new value, sets another parameter (notified at once, inside
    // this one) and drops itself while being called.
    calls.seen.push_back("in reads " + utils::pyRepr(store.get_parameter(name)));
    // With 21 this stores 42, and the recorder's "out" line appears before "after" because the
    // inner set finishes its own callbacks first.
    store.set_parameter("re.out", value.asInt() * 2);
    store.remove_parameter_callback(name, self);
  });
  store.add_parameter_callback("re.in", self);
  store.add_parameter_callback("re.in", calls.handle("after"));
  // The callback removes itself during this round, yet "after" still runs: changing the
  // registrations midway must not skip the next one. The following set to 1 then reaches "after"
  // alone.
  store.set_parameter("re.in", 21);
  store.set_parameter("re.in", 1);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"in reads 21", "out re.out 42 None",
                                                  "after re.in 21 None", "after re.in 1 21"}));
}

TEST_F(Parameters, ConcurrentSetsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::mutex mutex;
  int notified = 0;
  // Callbacks run on the thread that sets, so several can be in here at once; the mutex keeps the
  // count exact.
  store.add_parameter_callback("conc.shared", make_parameter_callback(
                                                  [&](const std::string&, const Value&, const Value&) {
                                                    std::scoped_lock lock(mutex);
                                                    ++notified;
                                                  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while earlier threads are still running
    // and their names would otherwise collide.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        store.set_parameter("conc." + std::to_string(t) + "." + std::to_string(i), i);
        store.set_parameter("conc.shared", i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 300 names of their own, plus conc.shared, make 1201. The unsigned 1 turns the
  // sum unsigned to compare with size().
  EXPECT_EQ(store.list_parameters("conc.").size(), kThreads * kEach + 1u);
  // Read without the mutex, which is sound because the threads have been joined.
  EXPECT_EQ(notified, kThreads * kEach);
}

// ------------------------------------------------------------ files

class ParameterFiles : public Parameters {
 protected:
  TempDir dir;
};

TEST_F(ParameterFiles, SavedTextMatchesCPythonsJson) {
  // The order of these sets is part of the expected text: the file lists names in store order, and
  // the Python dict below has the same order.
  store.set_parameter("i", 3);
  store.set_parameter("f", 3.0);
  store.set_parameter("s", "3");
  store.set_parameter("cam.曝光", Value::list({1, 2.5, "a\"b\\c\n\t\x01", Value(), true}));
  store.set_parameter("pose", Value::tuple({0.1, -0.0, 1e16}));
  store.set_parameter("nested", Value::dict({{"k", Value::dict()}, {"l", Value::list()},
                                             {"m", Value::dict({{"deep", Value::list({Value::list()})}})}}));
  store.set_parameter("keys", Value::dict({{1, "int"}, {2.5, "float"}, {true, "bool"}, {Value(), "none"}}));
  store.set_parameter("special", Value::list({std::nan(""), kInf, -kInf}));
  // Too large for a 64-bit integer, hence built from text; it must come through saving and loading
  // with no digit lost.
  store.set_parameter("big", Value::integer("123456789012345678901234567890"));
  const auto path = dir.path() / "params.json";
  store.save_to_file(path);
  // The expected text comes from a real Python interpreter, which the test therefore needs.
  // Backslashes pass through two languages: four in this C++ literal are two in the Python source
  // and one in the string.
  const std::string python = test::runPython(
      "import json, sys\n"
      "sys.stdout.write(json.dumps({'i': 3, 'f': 3.0, 's': '3',\n"
      "  'cam.曝光': [1, 2.5, 'a\"b\\\\c\\n\\t\\x01', None, True],\n"
      "  'pose': (0.1, -0.0, 1e16),\n"
      "  'nested': {'k': {}, 'l': [], 'm': {'deep': [[]]}},\n"
      "  'keys': {1: 'int', 2.5: 'float', True: 'bool', None: 'none'},\n"
      "  'special': [float('nan'), float('inf'), float('-inf')],\n"
      "  'big': 123456789012345678901234567890}, indent=2, ensure_ascii=False))\n");
  EXPECT_EQ(utils::readFileBytes(path), python);

  // And back: kinds follow what was read; tuples come back as lists, map
  // keys as text.
  for (const auto& name : store.list_parameters()) store.delete_parameter(name);
  store.load_from_file(path);
  EXPECT_EQ(store.list_parameters(), (std::vector<std::string>{"i", "f", "s", "cam.曝光", "pose", "nested",
                                                               "keys", "special", "big"}));
  EXPECT_TRUE(identical(store.get_parameter("i"), Value(3)));
  EXPECT_TRUE(identical(store.get_parameter("f"), Value(3.0)));
  EXPECT_TRUE(identical(store.get_parameter("s"), Value("3")));
  EXPECT_TRUE(identical(store.get_parameter("pose"), Value::list({0.1, -0.0, 1e16})));
  EXPECT_EQ(ParameterValue(store.get_parameter("pose")).type(), "list");
  // True and 1 are one key, in Python as here.
  EXPECT_EQ(utils::pyRepr(store.get_parameter("keys")), "{'1': 'bool', '2.5': 'float', 'null': 'none'}");
  // The comparison has to take NaN as identical to NaN, which plain floating-point equality does
  // not.
  EXPECT_TRUE(identical(store.get_parameter("special"), Value::list({std::nan(""), kInf, -kInf})));
  EXPECT_TRUE(identical(store.get_parameter("big"), Value::integer("123456789012345678901234567890")));
}

TEST_F(ParameterFiles, EmptyStoreAndPythonWrittenFiles) {
  const auto empty = dir.path() / "empty.json";
  store.save_to_file(empty);
  EXPECT_EQ(utils::readFileBytes(empty), "{}");
  store.load_from_file(empty);
  EXPECT_TRUE(store.list_parameters().empty());

  // A file in another layout, as Python's json.dump writes it by default.
  const auto written = dir.path() / "py.json";
  test::runPython(
      "import json, sys\n"
      "json.dump({'a': 1, '名': 'ü', 'n': float('nan'), 'x': {'y': [1.5, None]}},\n"
      "          open(sys.argv[1], 'w', encoding='utf-8'))\n",
      {written.string()});
  store.load_from_file(written);
  EXPECT_TRUE(identical(store.get_parameter("名"), Value("ü")));
  EXPECT_TRUE(std::isnan(store.get_parameter("n").asFloat()));
  EXPECT_TRUE(identical(store.get_parameter("x"), Value::dict({{"y", Value::list({1.5, Value()})}})));
}

// A parameter file that is a pipe, a device, a folder or larger than a data
// file may be is refused at once, naming it, and the store keeps what it had.
TEST_F(ParameterFiles, WhatIsNoRegularFileOfADataFilesSizeIsRefusedNamingIt) {
  store.set_parameter("keep", "me");
  // The files end in .json so that a refusal cannot come from the extension check.
  const auto files = test::hostileFiles(dir.path(), utils::kMaxDataFileBytes, ".json");
  // Opening a pipe that has no writer can block for ever, so the loads run under the watchdog
  // helper.
  test::withWatchdog(dir.path(), [&] {
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_THROW_MSG(store.load_from_file(f.path), utils::OSError, utils::OSError(f.errno_value, f.path).what());
    }
  });
  EXPECT_EQ(store.list_parameters(), (std::vector<std::string>{"keep"}));
}

TEST_F(ParameterFiles, LoadingMergesWithoutCallbacks) {
  Calls calls;
  store.set_parameter("keep", "me");
  store.set_parameter("b", 1);
  store.add_parameter_callback("b", calls.handle("b"));
  // b is changed in place, and new names follow in file order. new1 occurs twice: it keeps its
  // first position, ahead of new2, but takes the second value.
  const auto path = dir.write("merge.json", R"({"new1": 1, "b": 2, "new2": [3], "new1": "last"})");
  load_parameters_from_file(path);
  EXPECT_TRUE(calls.seen.empty());
  EXPECT_EQ(store.list_parameters(), (std::vector<std::string>{"keep", "b", "new1", "new2"}));
  EXPECT_TRUE(identical(store.get_parameter("keep"), Value("me")));
  EXPECT_TRUE(identical(store.get_parameter("b"), Value(2)));
  EXPECT_TRUE(identical(store.get_parameter("new1"), Value("last")));  // the later value
}

TEST_F(ParameterFiles, Extensions) {
  const std::string body = R"({"v": 1})";
  // Case is ignored when matching, but the message quotes the extension as written. A name that is
  // just .json has no extension, and "ends." counts as having none either, where std::filesystem
  // would give a lone dot.
  const struct {
    const char* file;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"upper.JSON", nullptr},
      {"mixed.Json", nullptr},
      {"a.b.json", nullptr},
      {"p.yaml", "不支持的参数文件格式: .yaml"},
      {"p.Yaml", "不支持的参数文件格式: .Yaml"},
      {".json", "不支持的参数文件格式: "},
      {"ends.", "不支持的参数文件格式: "},
      {"noext", "不支持的参数文件格式: "},
      {"p.json.bak", "不支持的参数文件格式: .bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir.write(c.file, body);
    // Removes the value left by the previous case, so that has_parameter tells about this load.
    store.delete_parameter("v");
    if (c.error == nullptr) {
      store.load_from_file(path);
      EXPECT_TRUE(store.has_parameter("v"));
    } else {
      EXPECT_THROW_MSG(store.load_from_file(path), std::invalid_argument, c.error);
      EXPECT_FALSE(store.has_parameter("v"));
    }
  }
  // Saving takes any name; loading it back then fails on the name.
  store.set_parameter("v", 1);
  const auto other = dir.path() / "saved.txt";
  store.save_to_file(other);
  EXPECT_EQ(utils::readFileBytes(other), "{\n  \"v\": 1\n}");
  EXPECT_THROW_MSG(store.load_from_file(other), std::invalid_argument, "不支持的参数文件格式: .txt");
}

TEST_F(ParameterFiles, LoadFailuresLeaveTheStoreAlone) {
  store.set_parameter("before", 1);
  const auto missing = dir.path() / "nowhere" / "p.json";
  EXPECT_THROW_MSG(store.load_from_file(missing), FileNotFoundError,
                   "参数文件不存在: " + missing.string());
  // A directory fails on opening, before its name is looked at.
  std::filesystem::create_directory(dir.path() / "d.yaml");
  EXPECT_THROW(store.load_from_file(dir.path() / "d.yaml"), utils::OSError);
  // Files that open but do not hold one valid UTF-8 JSON object: another top-level type, a
  // trailing comma, a byte order mark, a stray Latin-1 byte, or nothing at all.
  const struct {
    const char* file;
    std::string text;
  } bad[] = {
      {"array.json", "[1, 2]"},
      {"number.json", "3"},
      {"broken.json", R"({"a": 1,})"},
      {"bom.json", "\xEF\xBB\xBF{}"},
      {"latin1.json", "{\"a\": \"\xE9\"}"},
      {"empty.json", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.file);
    EXPECT_THROW(store.load_from_file(dir.write(b.file, b.text)), std::invalid_argument);
  }
  // broken.json has a complete "a": 1 ahead of its error, and a must not show up here: parsing has
  // to finish before anything is stored.
  EXPECT_EQ(store.list_parameters(), std::vector<std::string>{"before"});
}

TEST_F(ParameterFiles, AFailedSaveLeavesTheOldFile) {
  store.set_parameter("ok", 1);
  const auto path = dir.path() / "keep.json";
  store.save_to_file(path);
  const std::string old = utils::readFileBytes(path);
  // Bytes have no JSON form. The good value ok comes first in the store, so writing straight into
  // the file would already have damaged it by the time this one fails.
  store.set_parameter("raw", Value::bytes("\x01"));
  EXPECT_THROW_MSG(store.save_to_file(path), std::invalid_argument,
                   "Object of type bytes is not JSON serializable");
  store.set_parameter("raw", Value::dict({{Value::tuple({1}), 2}}));
  EXPECT_THROW_MSG(store.save_to_file(path), std::invalid_argument,
                   "keys must be str, int, float, bool or None, not tuple");
  EXPECT_EQ(utils::readFileBytes(path), old);
  // With the value that cannot be written gone, the missing folder is the one cause left for the
  // next failure.
  store.delete_parameter("raw");
  EXPECT_THROW(store.save_to_file(dir.path() / "missing" / "p.json"), utils::OSError);
  EXPECT_EQ(store.list_parameters(), std::vector<std::string>{"ok"});
}

// ------------------------------------------------------------ node views

TEST_F(Parameters, NodeNamesAndGlobalNames) {
  const NodeParameters cam("cam");
  // One leading slash is cut off and the rest is a global name, so //x gives /x and a lone slash
  // gives the empty name. Other names get the prefix, even an empty one, and a slash further in
  // has no meaning.
  const struct {
    const char* name;
    const char* full;
  } cases[] = {{"exposure", "cam.exposure"}, {"/rate", "rate"}, {"//x", "/x"},
               {"/", ""},                    {"", "cam."},      {"a/b", "cam.a/b"}};
  for (const auto& c : cases) EXPECT_EQ(cam._get_full_name(c.name), c.full);
  EXPECT_EQ(cam.node_prefix, "cam.");
  // An empty node name still gets its dot, so its parameters live under names starting with a dot.
  EXPECT_EQ(NodeParameters("").node_prefix, ".");
}

TEST_F(Parameters, NodeViewsShareTheStore) {
  NodeParameters cam("cam");
  Calls calls;
  cam.add_parameter_callback("exposure", calls.handle("cb"));
  // Declaring an absent name stores the default and notifies like a set; the callback gets the
  // full name, not the short one.
  EXPECT_TRUE(identical(cam.declare_parameter("exposure", 100), Value(100)));
  EXPECT_TRUE(identical(cam.declare_parameter("exposure", 200), Value(100)));  // nothing stored
  EXPECT_EQ(calls.seen, std::vector<std::string>{"cb cam.exposure 100 None"});
  EXPECT_TRUE(identical(store.get_parameter("cam.exposure"), Value(100)));

  // Set globally first: the declaration returns that value.
  set_global_parameter("cam.gain", 4);
  EXPECT_TRUE(identical(cam.declare_parameter("gain", 1), Value(4)));
  // Declared without a default, the name is stored with None and so exists from then on.
  EXPECT_TRUE(cam.declare_parameter("unset").isNone());
  EXPECT_TRUE(cam.has_parameter("unset"));

  EXPECT_TRUE(identical(cam.get_parameter("missing", "d"), Value("d")));
  EXPECT_TRUE(cam.get_parameter("missing").isNone());
  EXPECT_FALSE(store.has_parameter("cam.missing"));

  EXPECT_TRUE(cam.set_parameter("/rate", 30));
  EXPECT_TRUE(identical(get_global_parameter("rate"), Value(30)));
  EXPECT_TRUE(NodeParameters("other").has_parameter("/rate"));
  // The global functions take a name as it stands, slash included. A node has to write //odd to
  // reach it, because its own lookup removes one slash.
  set_global_parameter("/odd", 1);
  EXPECT_TRUE(cam.has_parameter("//odd"));
  cam.set_parameter("/", "root");
  EXPECT_TRUE(identical(store.get_parameter(""), Value("root")));
  // Stored as "cam.", which the listing below shows as an empty name.
  cam.set_parameter("", "empty");

  // A node named cam.b is listed by cam's view under b.
  NodeParameters sub("cam.b");
  sub.set_parameter("x", 1);
  // The view lists stored names that start with "cam." and cuts that prefix off, so cam.b.x
  // appears as b.x. rate, /odd and the empty global name were set through this view or globally
  // but lie outside the prefix.
  EXPECT_EQ(cam.list_parameters(),
            (std::vector<std::string>{"exposure", "gain", "unset", "", "b.x"}));
  // A new view of the same node lists the same names, since the listing comes from the shared
  // store and not from what one view has declared.
  EXPECT_EQ(NodeParameters("cam").list_parameters(), cam.list_parameters());
}

}  // namespace
}  // namespace tavixsdk::relayon
