/*
 * Exercises password-protected config data from Value to file and back. A Value is encoded as JSON
 * or pickle, then sealed into an envelope of 16 bytes of salt, 12 of nonce, 16 of tag and the
 * ciphertext; opening checks the tag before the payload is decoded. The Envelope tests cover
 * files, formats and the order in which errors are reported. KeyCache counts key derivations to
 * tell a cache hit from a miss, and KeyDerivation compares the derivation itself with OpenSSL and
 * published results.
 */
#include "tavixsdk/utils/encrypt.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/detail/envelope.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyjson.h"
#include "tests/support/support.h"
#include "tests/utils/file_size_limit.h"
#include "tests/utils/pyoracle.h"

namespace tavixsdk::utils {
namespace {

namespace fs = std::filesystem;

class Envelope : public ::testing::Test {
 protected:
  // The calibration files' password; other passwords are made from it.
  const std::string password = kitSetting("calibration_password");
  // One character longer, so it is wrong whatever the setting holds.
  const std::string other = password + "x";
  test::TempDir dir;

  // Mixes kinds of value a codec could confuse: non-ASCII text, a float without a fraction, a
  // negative number, a list, a bool and a null.
  static Value calibration() {
    return Value::dict({{"serial_number", "AB12CD"},
                        {"名前", "センサー"},
                        {"scale", 1.0},
                        {"rot", -0.25},
                        {"grid", Value::list({1, 2, 3})},
                        {"has_marker", true},
                        {"video_path", Value()}});
  }
};

TEST_F(Envelope, JsonFileRoundTripsWithAsciiPayloadAndKeyOrder) {
  const fs::path p = dir.path() / "calib";
  test::StdoutCapture out;
  // With a path the bytes go to the file and the result is empty; without one they are returned
  // instead.
  EXPECT_FALSE(encrypt_config(calibration(), p, password).has_value());
  EXPECT_EQ(out.text(), "模型已并保存到: " + p.string() + "\n");

  const std::string payload = openEnvelope(readFileBytes(p), password);
  EXPECT_EQ(payload, pyjson::dumps(calibration()));
  // Salt, nonce and tag add 16 + 12 + 16 = 44 bytes, and the ciphertext is exactly as long as the
  // payload.
  EXPECT_EQ(fs::file_size(p), payload.size() + 44);
  for (unsigned char c : payload) ASSERT_LT(c, 0x80);
  EXPECT_TRUE(identical(decrypt_config(p, password), calibration()));
}

TEST_F(Envelope, PickleBytesWithoutPathDecryptFromAnyFile) {
  pickle::allowRecordClass({"tavixtest.kit", "Point"});
  Value runtime =
      Value::dict({{"ConfigManager", Value::record({"tavixtest.kit", "Point"}, {{"x", 1}})},
                   {"ReferenceImage", Value(NDArray(DType::Float32, {240, 144, 3}))},
                   {"ReferenceImageBinary", Value(NDArray(DType::UInt8, {240, 144}))}});
  test::StdoutCapture out;
  auto bytes = encrypt_config(runtime, std::nullopt, password, "pickle");
  EXPECT_EQ(out.text(), "");  // nothing printed, no file written
  EXPECT_TRUE(fs::is_empty(dir.path()));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), pickle::dumps(runtime).size() + 44);
  // Writing the returned bytes by hand gives a readable file, so an envelope depends on neither
  // its name nor its path.
  auto p = dir.write("runtime_AB12CD", *bytes);
  EXPECT_TRUE(identical(decrypt_config(p, password, "pickle"), runtime));
}

TEST_F(Envelope, SameDataTwiceGivesDifferentEnvelopes) {
  auto a = encrypt_config(calibration(), std::nullopt, password);
  auto b = encrypt_config(calibration(), std::nullopt, password);
  ASSERT_EQ(a->size(), b->size());
  // 12 bytes is the length of the nonce, the shortest header part, so no window reaches into the
  // next region: the one at 16 ends right at 28.
  for (std::size_t region : {0, 16, 28, 44}) {  // salt, nonce, tag, ciphertext all differ
    EXPECT_NE(a->substr(region, 12), b->substr(region, 12)) << region;
  }
  // Although the envelopes share no region, both open to the same payload.
  EXPECT_EQ(openEnvelope(*a, password), openEnvelope(*b, password));
}

TEST_F(Envelope, PasswordsEmptyOneIncludedAreExact) {
  const std::string env = sealEnvelope("{}", "");
  EXPECT_EQ(openEnvelope(env, ""), "{}");
  EXPECT_THROW_MSG(openEnvelope(env, password), AuthenticationError,
                   "Authentication failed: wrong password or damaged file");
  const std::string mine = sealEnvelope("{}", password);
  EXPECT_THROW(openEnvelope(mine, ""), AuthenticationError);
  // A password that merely begins with the right one must fail as well.
  EXPECT_THROW(openEnvelope(mine, other), AuthenticationError);
}

TEST_F(Envelope, AnyChangedBitCutOrAddedByteFailsAuthentication) {
  const std::string env = sealEnvelope("[1, 2]", password);  // 44 + 6 bytes
  for (std::size_t i = 0; i < env.size(); ++i) {
    std::string bad = env;
    // The flipped bit moves with the position: byte 0 loses or gains bit 0, byte 9 bit 1. Each
    // part is hit, and damage to the salt, nonce, tag or ciphertext ends in the same error.
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    EXPECT_THROW(openEnvelope(bad, password), AuthenticationError) << "byte " << i;
  }
  // Starts at 44 because anything shorter is refused for its length, with another exception type.
  for (std::size_t n = 44; n < env.size(); ++n) {
    EXPECT_THROW(openEnvelope(env.substr(0, n), password), AuthenticationError) << n;
  }
  EXPECT_THROW(openEnvelope(env + '\0', password), AuthenticationError);
}

TEST_F(Envelope, ShortFilesFailBeforeDecryption) {
  // 43 is the edge: one byte less than the header needs.
  for (std::size_t n : {0, 1, 28, 43}) {
    auto p = dir.write("short" + std::to_string(n), std::string(n, 'z'));
    EXPECT_THROW_MSG(decrypt_config(p, password), std::invalid_argument,
                     "Encrypted data is too short: " + std::to_string(n) +
                         " bytes, salt, nonce and tag alone take 44");
  }
  // 44 bytes: an empty ciphertext whose tag cannot match.
  EXPECT_THROW(decrypt_config(dir.write("just_header", std::string(44, 'z')), password),
               AuthenticationError);
  // The envelope of an empty payload is 44 bytes and valid.
  EXPECT_EQ(openEnvelope(sealEnvelope("", password), password), "");
}

TEST_F(Envelope, FormatNamesAreCaseSensitiveAndCheckedInOrder) {
  auto kept = dir.write("kept", "old");
  // The format is checked before the file is opened for writing, so the old content survives.
  EXPECT_THROW_MSG(encrypt_config(calibration(), kept, password, "JSON"), std::invalid_argument,
                   "Unsupported format: JSON");
  EXPECT_EQ(readFileBytes(kept), "old");
  EXPECT_THROW(encrypt_config(calibration(), std::nullopt, password, "Pickle"),
               std::invalid_argument);

  auto p = dir.path() / "calib";
  encrypt_config(calibration(), p, password);
  // A missing file and a wrong password are reported before the format.
  EXPECT_THROW(decrypt_config(dir.path() / "missing", password, "PICKLE"), OSError);
  // The same unknown format now meets a readable file but a wrong password. Only with the right
  // password, below, does the format get its turn.
  EXPECT_THROW(decrypt_config(p, other, "PICKLE"), AuthenticationError);
  EXPECT_THROW_MSG(decrypt_config(p, password, "PICKLE"), std::invalid_argument,
                   "Unsupported format: PICKLE");
}

TEST_F(Envelope, OtherFormatsPayloadFailsInDecoding) {
  auto as_json = dir.path() / "j";
  auto as_pickle = dir.path() / "p";
  encrypt_config(calibration(), as_json, password, "json");
  // The bytes ff fe are not valid UTF-8, so this payload cannot pass for JSON text.
  encrypt_config(Value::dict({{"a", Value::bytes("\xff\xfe")}}), as_pickle, password, "pickle");
  // Both files authenticate, as the password is right; the error comes from the decoder that gets
  // the wrong kind of payload.
  EXPECT_THROW(decrypt_config(as_json, password, "pickle"), pickle::UnpicklingError);
  EXPECT_THROW(decrypt_config(as_pickle, password, "json"), std::invalid_argument);
}

TEST_F(Envelope, DataWithoutJsonFormIsRefusedBeforeWriting) {
  auto kept = dir.write("kept", "old");
  // Encoding comes first, so a value that JSON cannot hold never gets as far as the target file.
  EXPECT_THROW_MSG(encrypt_config(Value::dict({{"b", Value::bytes("x")}}), kept, password),
                   std::invalid_argument, "Object of type bytes is not JSON serializable");
  EXPECT_EQ(readFileBytes(kept), "old");
}

TEST_F(Envelope, AFailedWriteLeavesTheExistingFileAsItWas) {
  // A file system that fills up while the envelope is written (EFBIG from a
  // file size limit stands in for ENOSPC).
  auto p = dir.path() / "calib";
  encrypt_config(calibration(), p, password);
  const std::string before = readFileBytes(p);
  // 1 MiB of text is far beyond the 4096 bytes allowed below, so the write is bound to fail.
  Value big = Value::dict({{"blob", std::string(1 << 20, 'b')}});
  {
    test::FileSizeLimit limit(4096);
    test::StdoutCapture out;
    EXPECT_THROW(encrypt_config(big, p, password), OSError);
    // The message about the saved file must not appear when saving failed.
    EXPECT_EQ(out.text(), "");
  }
  // Writing straight over the file would have cut it to at most 4096 bytes of the new envelope.
  EXPECT_EQ(readFileBytes(p), before);
  EXPECT_TRUE(identical(decrypt_config(p, password), calibration()));
}

// Envelopes are read only from regular files within the kit's size limit,
// checked before anything is read: a device or a huge file fails at once
// instead of filling memory before the tag fails.
TEST_F(Envelope, OnlyRegularFilesWithinTheSizeLimitAreOpened) {
  const fs::path big = dir.path() / "huge.json";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to the limit and writing one byte gives a file one byte too long without storing its
    // content, as the gap reads as zeros.
    out.seekp(static_cast<std::streamoff>(kMaxDataFileBytes));
    out.put('\0');
  }
  struct Case {
    fs::path path;
    std::string message;
  };
  // Each kind of refusal has its own error number: too large, not a regular file, and a directory.
  const Case cases[] = {
      {big, "[Errno 27] File too large: '" + big.string() + "'"},
      {"/dev/zero", "[Errno 22] Invalid argument: '/dev/zero'"},
      {dir.path(), "[Errno 21] Is a directory: '" + dir.path().string() + "'"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MSG(decrypt_config(c.path, password), OSError, c.message);
  }
  // A file exactly at the limit is read (and fails only at its tag).
  fs::resize_file(big, kMaxDataFileBytes);
  // Being refused at the tag shows that the size check let the file through; the limit itself is
  // allowed.
  EXPECT_THROW(decrypt_config(big, password), AuthenticationError);
}

TEST_F(Envelope, UnwritablePathPrintsNothingAndCreatesNoDirectory) {
  const fs::path p = dir.path() / "absent" / "calib";
  test::StdoutCapture out;
  // The missing parent directory is reported rather than created.
  EXPECT_THROW_MSG(encrypt_config(calibration(), p, password), OSError,
                   "[Errno 2] No such file or directory: '" + p.string() + "'");
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(fs::exists(p.parent_path()));
}

TEST_F(Envelope, PythonCryptographyReadsOursAndWeReadItsEnvelopes) {
  TAVIX_REQUIRE_PYTHON();
  const std::string plain = pyjson::dumps(calibration());
  test::PyOracle oracle;
  // One request per direction. Answers come back in the order of the requests, so answers[0]
  // belongs to decrypt and answers[1] to encrypt.
  oracle.add("decrypt", {password, sealEnvelope(plain, password)});
  oracle.add("encrypt", {password, plain});
  auto answers = oracle.run();
  ASSERT_TRUE(answers[0].ok) << answers[0].error;
  EXPECT_EQ(answers[0].bytes, plain);
  ASSERT_TRUE(answers[1].ok) << answers[1].error;
  auto p = dir.write("from_python", answers[1].bytes);
  EXPECT_TRUE(identical(decrypt_config(p, password), calibration()));
}

// The keys that opened envelopes are kept for the process; every case starts
// from an empty cache and counts the derivations its steps made.
class KeyCache : public Envelope {
 protected:
  // The cache belongs to the process, so a key left by another test would make the first open cost
  // 0 derivations instead of 1.
  void SetUp() override { detail::forgetKeys(); }
  void TearDown() override { detail::forgetKeys(); }
  // Runs `step` and returns how many keys it derived.
  template <typename F>
  static std::uint64_t derivedBy(F&& step) {
    // The counter covers the whole process, so the difference includes derivations made by threads
    // that step starts.
    const std::uint64_t before = detail::keyDerivations();
    step();
    return detail::keyDerivations() - before;
  }
};

TEST_F(KeyCache, EachPasswordAndSaltIsDerivedOncePerProcess) {
  // Sealing leaves no key in the cache: the first open of this envelope still has to derive one.
  const std::string a = sealEnvelope("[1]", password);
  const std::string b = sealEnvelope("[2]", password);  // another salt
  const std::string c = sealEnvelope("\"\u540d\"", "pässwörd \xe5\x90\x8d");
  const fs::path file = dir.write("calib", a);
  struct Step {
    const char* name;
    std::function<void()> run;
    std::uint64_t derived;
  };
  // The steps share one cache and run in this order; moving one changes the counts of those after
  // it. For example, "again" costs 0 only because "first open" left its key.
  const std::vector<Step> steps = {
      {"first open", [&] { EXPECT_EQ(openEnvelope(a, password), "[1]"); }, 1},
      {"again", [&] { EXPECT_EQ(openEnvelope(a, password), "[1]"); }, 0},
      {"the same file through decrypt_config", [&] { EXPECT_TRUE(identical(decrypt_config(file, password), Value::list({1}))); }, 0},
      {"another salt", [&] { EXPECT_EQ(openEnvelope(b, password), "[2]"); }, 1},
      {"a non-ASCII password", [&] { EXPECT_EQ(openEnvelope(c, "pässwörd \xe5\x90\x8d"), "\"\u540d\""); }, 1},
      {"its prefix", [&] { EXPECT_THROW(openEnvelope(c, "pässwörd "), AuthenticationError); }, 1},
      // A wrong password's key opened nothing, so it took no place.
      {"a wrong password", [&] { EXPECT_THROW(openEnvelope(a, other), AuthenticationError); }, 1},
      {"the wrong password again", [&] { EXPECT_THROW(openEnvelope(a, other), AuthenticationError); }, 1},
      {"the right one after it", [&] { EXPECT_EQ(openEnvelope(a, password), "[1]"); }, 0},
      // A changed ciphertext keeps the salt: the kept key finds the damage.
      {"a damaged copy", [&] {
         std::string bad = a;
         // The last byte is ciphertext, so the salt still matches, the kept key is found and only
         // the tag check fails.
         bad.back() = static_cast<char>(bad.back() ^ 1);
         EXPECT_THROW(openEnvelope(bad, password), AuthenticationError);
       }, 0},
      {"forgotten", [&] { detail::forgetKeys(); EXPECT_EQ(openEnvelope(a, password), "[1]"); }, 1},
  };
  for (const Step& s : steps) EXPECT_EQ(derivedBy(s.run), s.derived) << s.name;
  // The last step emptied the cache and opened one envelope, which leaves one key.
  EXPECT_EQ(detail::cachedKeyCount(), 1u);
}

TEST_F(KeyCache, KeepsTheLastKeysThatOpenedAndDropsTheOldest) {
  // Each envelope gets its own salt and so its own key, which makes three keys more than the cache
  // holds.
  constexpr std::size_t kFiles = detail::kKeyCacheEntries + 3;
  std::vector<std::string> envelopes;
  for (std::size_t i = 0; i < kFiles; ++i) envelopes.push_back(sealEnvelope(std::to_string(i), password));
  for (const std::string& e : envelopes) openEnvelope(e, password);
  EXPECT_EQ(detail::cachedKeyCount(), detail::kKeyCacheEntries);
  // The three opened first went; the last one is still there, and using
  // the second oldest kept one makes it the newest.
  EXPECT_EQ(derivedBy([&] { openEnvelope(envelopes.back(), password); }), 0u);
  // With 0, 1 and 2 gone, this is the key that would go next; using it moves it to the newest
  // place.
  EXPECT_EQ(derivedBy([&] { openEnvelope(envelopes[3], password); }), 0u);
  EXPECT_EQ(derivedBy([&] { openEnvelope(envelopes[0], password); }), 1u);  // evicts envelopes[4]
  EXPECT_EQ(derivedBy([&] { openEnvelope(envelopes[3], password); }), 0u);
  // The derivation shows that this key was dropped in place of envelopes[3], so eviction follows
  // the last use and not the first.
  EXPECT_EQ(derivedBy([&] { openEnvelope(envelopes[4], password); }), 1u);
  EXPECT_EQ(detail::cachedKeyCount(), detail::kKeyCacheEntries);
}

TEST_F(KeyCache, ThreadsOpeningOneFileAllReadIt) {
  const std::string env = sealEnvelope("[7]", password);
  std::atomic<int> read{0};
  // The count spans all six threads, because they are joined inside the step.
  const std::uint64_t derived = derivedBy([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        // Each comparison adds 0 or 1, so 6 threads with 3 opens each reach 18 when all of them
        // read the right text.
        for (int k = 0; k < 3; ++k) read += openEnvelope(env, password) == "[7]";
      });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(read.load(), 18);
  EXPECT_GE(derived, 1u);  // threads that missed at once each derive; later opens do not
  EXPECT_LE(derived, 6u);
  // Threads that derived the same key at the same time must end up sharing one entry.
  EXPECT_EQ(detail::cachedKeyCount(), 1u);
  EXPECT_EQ(derivedBy([&] { openEnvelope(env, password); }), 0u);
}

TEST_F(KeyCache, EnvelopesSharingASaltFromPythonOpenWithTheRightKeys) {
  TAVIX_REQUIRE_PYTHON();
  // cryptography's own derivation seals three envelopes over one salt: two
  // with our password, one with another; the second opens with the key the
  // first left, the third needs its own.
  const std::string salt = "0123456789abcdef";
  test::PyOracle oracle;
  oracle.add("encrypt", {password, "[1]", salt});
  oracle.add("encrypt", {password, "[2]", salt});
  oracle.add("encrypt", {other, "[3]", salt});
  const auto answers = oracle.run();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok) << a.error;
    // The salt leads the envelope. Checking it here makes sure the counts below really concern one
    // shared salt.
    ASSERT_EQ(a.bytes.substr(0, 16), salt);
  }
  EXPECT_EQ(derivedBy([&] { EXPECT_EQ(openEnvelope(answers[0].bytes, password), "[1]"); }), 1u);
  EXPECT_EQ(derivedBy([&] { EXPECT_EQ(openEnvelope(answers[1].bytes, password), "[2]"); }), 0u);
  // Password and salt match the kept key, so nothing is derived and the tag alone refuses the
  // envelope.
  EXPECT_EQ(derivedBy([&] { EXPECT_THROW(openEnvelope(answers[2].bytes, password), AuthenticationError); }), 0u);
  // The salt is known but the password is not: the cache goes by both, so a new key is derived.
  EXPECT_EQ(derivedBy([&] { EXPECT_EQ(openEnvelope(answers[2].bytes, other), "[3]"); }), 1u);
}

// The key derivation against OpenSSL's own PBKDF2 (the one envelopes were
// sealed with so far) and RFC 7914's published vectors.
class KeyDerivation : public ::testing::Test {
 protected:
  using Key = std::array<unsigned char, 32>;
  static Key derived(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    Key key{};
    // The length of the result comes from the array, 32 bytes.
    detail::pbkdf2Sha256(password, {reinterpret_cast<const unsigned char*>(salt.data()), salt.size()},
                         iterations, key);
    return key;
  }
  static Key openssl(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    Key key{};
    // OpenSSL returns 1 on success; anything else fails the test here instead of showing up only
    // as a wrong key.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()),
                                static_cast<int>(salt.size()), static_cast<int>(iterations),
                                EVP_sha256(), static_cast<int>(key.size()), key.data()),
              1);
    return key;
  }
  static std::string hex(const Key& key) {
    return test::toHex({reinterpret_cast<const char*>(key.data()), key.size()});
  }
  // Bytes that are neither ASCII nor text, `n` of them.
  static std::string bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The same n and seed give the same bytes. With seed 1 they begin 7, 138; the i >> 3 term
    // keeps the pattern from repeating after 256 bytes, and the seed sets passwords apart from
    // salts of equal length.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 3)) & 0xff);
    return s;
  }
};

TEST_F(KeyDerivation, PublishedVectors) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* first_block;
  };
  // A 32-byte key is exactly one SHA-256 output, so only the first block of a longer result can be
  // compared.
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(derived(c.password, c.salt, c.iterations)), c.first_block) << c.password;
  }
}

// Passwords around HMAC's 64-byte block (longer ones are hashed first) and
// salts around where salt || INT(1) spills the first round's padding into
// another block, each through one, two, three and many rounds.
TEST_F(KeyDerivation, EqualsOpenSslAcrossBlockEdges) {
  // The explicit length of 11 keeps the text after the zero byte, where a plain literal would end.
  std::vector<std::string> passwords = {"", "p", "pässwörd \xe5\x90\x8d", std::string("nul\0inside\xff", 11)};
  // 64 bytes still fit the block as they are; 65 is the first length that gets hashed.
  for (std::size_t n : {31u, 32u, 55u, 56u, 63u, 64u, 65u, 128u, 1000u}) passwords.push_back(bytes(n, 1));
  std::vector<std::string> salts;
  // The 4-byte counter, 1 padding byte and 8 length bytes follow the salt. With 51 bytes that
  // makes 64, one full block; with 52 the padding needs another.
  for (std::size_t n : {0u, 1u, 16u, 51u, 52u, 55u, 56u, 59u, 60u, 64u, 119u, 120u, 200u}) salts.push_back(bytes(n, 2));
  for (const std::string& password : passwords)
    for (const std::string& salt : salts)
      for (std::uint32_t iterations : {1u, 2u, 3u, 1000u}) {
        // ASSERT stops at the first mismatch, since one mistake could otherwise be reported for
        // hundreds of combinations.
        ASSERT_EQ(hex(derived(password, salt, iterations)), hex(openssl(password, salt, iterations)))
            << "password of " << password.size() << " bytes, salt of " << salt.size() << ", "
            << iterations << " rounds";
      }
}

TEST_F(KeyDerivation, EnvelopeKeysOfTheKitsPasswordsEqualOpenSsl) {
  const std::string salt = bytes(detail::kEnvelopeSalt, 3);
  detail::EnvelopeSalt envelope_salt;
  // Copies kEnvelopeSalt bytes, so the salt array must hold at least that many.
  std::copy(salt.begin(), salt.end(), envelope_salt.begin());
  for (const char* name : {"calibration_password", "model_password", "store_password"}) {
    const std::string password = kitSetting(name);
    const detail::EnvelopeKey key(password, envelope_salt);
    Key bytes{};
    std::copy_n(key.bytes(), bytes.size(), bytes.begin());
    // The 100000 pins the number of rounds built into EnvelopeKey: with another number, existing
    // envelopes would no longer open.
    EXPECT_EQ(hex(bytes), hex(openssl(password, salt, 100000))) << name;
  }
}

TEST_F(KeyDerivation, NoRoundsIsRefused) {
  // The first round produces the output that later ones build on, so zero rounds would leave no
  // key to return.
  EXPECT_THROW(derived("p", "salt", 0), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::utils
