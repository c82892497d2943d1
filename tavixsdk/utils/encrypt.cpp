/*
 * Seals payloads into salted AES-256-GCM envelopes and opens them again, with a per-process cache
 * that spares repeated key derivation. Sealing draws a new salt and nonce, derives a key and
 * writes salt, nonce, tag and ciphertext in that order. Opening reads the salt first, looks the
 * key up or derives it, decrypts, and keeps the key only once the tag has verified. The config
 * functions wrap this in JSON or pickle coding and file access. The cache and the derivation
 * counter are the state shared between threads: a mutex guards the entries, and the counter is
 * atomic.
 */
#include "tavixsdk/utils/encrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/detail/envelope.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyjson.h"

namespace tavixsdk::utils {

namespace {

using detail::EnvelopeKey;
using detail::EnvelopeNonce;
using detail::EnvelopeSalt;
using detail::kEnvelopeHeader;
using detail::kEnvelopeNonce;
using detail::kEnvelopeSalt;
using detail::kEnvelopeTag;

// The count is not stored in an envelope, so changing it makes every envelope sealed before
// unreadable. It also enters the cache index, see idOf().
constexpr int kIterations = 100000;
// EVP takes int lengths; larger payloads go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Freeing a cipher context also clears the key material inside it, so every exit path, a throw
// included, must go through this deleter.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Throws the base type of AuthenticationError. A caller that tells a library failure from a wrong
// password has to catch AuthenticationError first.
[[noreturn]] void cryptoFailure(const char* step) {
  throw std::runtime_error(std::string("OpenSSL failed to ") + step);
}

CipherCtx newContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cryptoFailure("create a cipher context");
  return ctx;
}

// The array starts uninitialised, so a failed draw must throw: returning it would pass off
// leftover memory as a salt, nonce or secret.
template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
  std::array<unsigned char, N> out;
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) cryptoFailure("draw random bytes");
  return out;
}

// Runs before any offset into the envelope is used. 43 bytes are refused; exactly 44 pass and
// stand for an empty payload.
void requireHeader(std::string_view envelope) {
  if (envelope.size() < kEnvelopeHeader) {
    throw std::invalid_argument("Encrypted data is too short: " + std::to_string(envelope.size()) +
                                " bytes, salt, nonce and tag alone take 44");
  }
}

[[noreturn]] void unsupportedFormat(std::string_view format) {
  throw std::invalid_argument("Unsupported format: " + std::string(format));
}

// Counts derivations actually started, so the difference between two keyDerivations() calls shows
// whether the cache served a request.
std::atomic<std::uint64_t> g_derivations{0};

using KeyId = std::array<unsigned char, 32>;

// Two overloads let one deleter serve both the algorithm and its context.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The derived keys of this process by an HMAC of what they derive from, so
// neither the password nor a fast hash of it is kept. The HMAC's key is
// drawn at random when the cache is first used.
class KeyCache {
 public:
  KeyCache() : secret_(randomBytes<32>()) {}
  ~KeyCache() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

  // Computes the cache index without deriving a key. The secret is fixed after construction and
  // the contexts are local, so this needs no lock.
  KeyId idOf(std::string_view password, const EnvelopeSalt& salt) const {
    const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) cryptoFailure("set up HMAC-SHA256");
    const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char iterations[8];
    // Lowest byte first, whatever the machine's byte order: 100000 is 0x186A0, giving A0 86 01 and
    // five zero bytes. Count and salt have fixed widths and come before the password, so two
    // different inputs cannot run together into the same byte sequence.
    for (int i = 0; i < 8; ++i) iterations[i] = static_cast<unsigned char>(std::uint64_t{kIterations} >> (8 * i));
    KeyId id{};
    std::size_t length = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), secret_.data(), secret_.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), iterations, sizeof iterations) != 1 ||
        EVP_MAC_update(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()), password.size()) != 1 ||
        EVP_MAC_final(ctx.get(), id.data(), &length, id.size()) != 1 || length != id.size()) {
      cryptoFailure("compute HMAC-SHA256");
    }
    return id;
  }

  // Returns shared ownership, so a key stays usable by this caller even if another thread evicts
  // it right after the lock is released. A hit also renews the entry's place in the eviction
  // order.
  std::shared_ptr<const EnvelopeKey> find(const KeyId& id) {
    std::scoped_lock lock(mutex_);
    for (Entry& e : entries_) {
      if (CRYPTO_memcmp(e.id.data(), id.data(), id.size()) == 0) {
        e.used = ++clock_;
        return e.key;
      }
    }
    return nullptr;
  }

  // Adds a key, or replaces the least recently used entry once the cache is full. With used values
  // 5, 3 and 9 in a full cache, the entry with 3 gives way. For an id already present the stored
  // key stays and the one passed in is dropped.
  void keep(const KeyId& id, std::shared_ptr<const EnvelopeKey> key) {
    std::shared_ptr<const EnvelopeKey> evicted;  // wiped once out of the lock and unused
    std::scoped_lock lock(mutex_);
    for (Entry& e : entries_) {
      if (CRYPTO_memcmp(e.id.data(), id.data(), id.size()) == 0) {
        e.used = ++clock_;
        return;  // another thread kept it meanwhile
      }
    }
    if (entries_.size() < detail::kKeyCacheEntries) {
      entries_.push_back({id, std::move(key), ++clock_});
      return;
    }
    Entry& oldest = *std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; });
    evicted = std::exchange(oldest.key, std::move(key));
    oldest.id = id;
    oldest.used = ++clock_;
  }

  std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return entries_.size();
  }

  void clear() {
    // Declared before the lock, so it is destroyed after it: the keys are released and wiped
    // without holding up other threads.
    std::vector<Entry> gone;
    std::scoped_lock lock(mutex_);
    gone.swap(entries_);
  }

 private:
  struct Entry {
    KeyId id;
    std::shared_ptr<const EnvelopeKey> key;  // wiped by its destructor
    // The clock_ value at the last find() or keep() that touched the entry. It is a use counter,
    // not a time, and the smallest one is evicted first.
    std::uint64_t used;
  };
  KeyId secret_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::uint64_t clock_ = 0;     // guarded by mutex_
};

// Destroyed at exit, wiping every key it still holds.
KeyCache& keyCache() {
  // Initialisation of a local static is thread-safe. If drawing the secret throws, the cache stays
  // unbuilt and the next call tries again.
  static KeyCache cache;
  return cache;
}

}  // namespace

namespace detail {

// A miss derives a key but does not store it. The password is unproven at this point, and storing
// it here would let wrong passwords push out keys that work; openEnvelope() calls rememberKey()
// after the tag check.
std::shared_ptr<const EnvelopeKey> cachedKey(std::string_view password, const EnvelopeSalt& salt) {
  KeyCache& cache = keyCache();
  if (auto key = cache.find(cache.idOf(password, salt))) return key;
  return std::make_shared<const EnvelopeKey>(password, salt);
}

void rememberKey(std::string_view password, std::shared_ptr<const EnvelopeKey> key) {
  KeyCache& cache = keyCache();
  // Computed in its own statement because it reads key->salt(), which must happen before key is
  // moved from.
  const KeyId id = cache.idOf(password, key->salt());
  cache.keep(id, std::move(key));
}

std::uint64_t keyDerivations() { return g_derivations.load(); }
std::size_t cachedKeyCount() { return keyCache().size(); }
void forgetKeys() { keyCache().clear(); }

// The length limit comes first, so a refused password is neither counted nor derived. The relaxed
// increment is enough because no other data is ordered by the counter.
EnvelopeKey::EnvelopeKey(std::string_view password, const EnvelopeSalt& salt) : salt_(salt) {
  if (password.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("password is too long");
  }
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  detail::pbkdf2Sha256(password, salt_, kIterations, key_);
}

EnvelopeKey::~EnvelopeKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The caller must never repeat a nonce under the same key, since that breaks GCM's secrecy and its
// tag. The salt is taken from the key, so the envelope names the salt its key was derived from.
std::string sealWithKey(std::string_view plaintext, const EnvelopeKey& key,
                        const EnvelopeNonce& nonce) {
  CipherCtx ctx = newContext();
  // Cipher first, then nonce length, then key and nonce: the length has to be set before the nonce
  // is read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kEnvelopeNonce),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes(), nonce.data()) != 1) {
    cryptoFailure("set up AES-256-GCM");
  }
  // Sized once, with the tag's place left as zeros until the end. Salt fills bytes 0 to 15, nonce
  // 16 to 27, tag 28 to 43, and ciphertext starts at 44.
  std::string out(kEnvelopeHeader + plaintext.size(), '\0');
  std::copy(key.salt().begin(), key.salt().end(), out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + kEnvelopeSalt);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kEnvelopeHeader);
  // GCM yields as many bytes as it takes in, so the input length advances both positions. A 2.5
  // GiB payload goes through as 1, 1 and 0.5 GiB; an empty one skips the loop and still gets a
  // tag.
  for (std::size_t done = 0; done < plaintext.size();) {
    int n = static_cast<int>(std::min(kChunk, plaintext.size() - done));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + done),
                          n) != 1) {
      cryptoFailure("encrypt");
    }
    done += static_cast<std::size_t>(n);
  }
  int tail = 0;
  unsigned char end[16];
  // The tag exists only after the final call, so the order of these two matters. GCM has no
  // padding, and the end buffer receives nothing.
  if (EVP_EncryptFinal_ex(ctx.get(), end, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEnvelopeTag),
                          out.data() + kEnvelopeSalt + kEnvelopeNonce) != 1) {
    cryptoFailure("finish the encryption");
  }
  return out;
}

EnvelopeSalt envelopeSalt(std::string_view envelope) {
  requireHeader(envelope);
  EnvelopeSalt salt;
  std::copy_n(envelope.begin(), salt.size(), salt.begin());
  return salt;
}

// Any change to nonce, tag or ciphertext surfaces as AuthenticationError, while a failing setup
// call is a plain runtime_error.
std::string openWithKey(std::string_view envelope, const EnvelopeKey& key) {
  requireHeader(envelope);
  const auto* bytes = reinterpret_cast<const unsigned char*>(envelope.data());
  // A key of another salt cannot open the envelope; the tag would say so too,
  // but only after the whole ciphertext was decrypted.
  if (CRYPTO_memcmp(bytes, key.salt().data(), kEnvelopeSalt) != 0) throw AuthenticationError();
  CipherCtx ctx = newContext();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kEnvelopeNonce),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes(), bytes + kEnvelopeSalt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kEnvelopeTag),
                          const_cast<unsigned char*>(bytes + kEnvelopeSalt + kEnvelopeNonce)) !=
          1) {
    cryptoFailure("set up AES-256-GCM");
  }
  const std::size_t n = envelope.size() - kEnvelopeHeader;
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  bool ok = true;
  for (std::size_t done = 0; done < n && ok;) {
    int len = static_cast<int>(std::min(kChunk, n - done));
    int written = 0;
    // A failed update ends the loop and skips the final call below, so it is reported just like a
    // tag mismatch.
    ok = EVP_DecryptUpdate(ctx.get(), dst + done, &written, bytes + kEnvelopeHeader + done, len) ==
         1;
    done += static_cast<std::size_t>(len);
  }
  int tail = 0;
  unsigned char end[16];
  // Finishing checks the tag; nothing decrypted is handed out before.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), end, &tail) != 1) {
    // Unverified plaintext is wiped by hand because a string's destructor frees its memory without
    // clearing it.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw AuthenticationError();
  }
  return plain;
}

Value decodePayload(std::string_view plaintext, std::string_view format) {
  if (format == "json") return pyjson::loads(plaintext);
  if (format == "pickle") return pickle::loads(plaintext);
  unsupportedFormat(format);
}

}  // namespace detail

AuthenticationError::AuthenticationError()
    : std::runtime_error("Authentication failed: wrong password or damaged file") {}

std::string sealEnvelope(std::string_view plaintext, std::string_view password) {
  // A fresh salt means a fresh key, so sealing pays for a full derivation each time and bypasses
  // the cache.
  const EnvelopeKey key(password, randomBytes<kEnvelopeSalt>());
  return detail::sealWithKey(plaintext, key, randomBytes<kEnvelopeNonce>());
}

std::string openEnvelope(std::string_view envelope, std::string_view password) {
  // A file opened before, or another sensor's copy of it, takes no new
  // derivation (100000 rounds, tens of milliseconds).
  std::shared_ptr<const EnvelopeKey> key = detail::cachedKey(password, detail::envelopeSalt(envelope));
  // Throws on a wrong password, which keeps rememberKey() below from being reached.
  std::string plain = detail::openWithKey(envelope, *key);
  detail::rememberKey(password, std::move(key));
  return plain;
}

std::optional<std::array<unsigned char, 32>> envelopeOpenerId(std::string_view envelope,
                                                              std::string_view password) {
  // Checked here because envelopeSalt() would throw on a short envelope, whereas this function
  // answers with nullopt.
  if (envelope.size() < detail::kEnvelopeHeader) return std::nullopt;
  return keyCache().idOf(password, detail::envelopeSalt(envelope));
}

std::optional<std::string> encrypt_config(const Value& data,
                                          const std::optional<std::filesystem::path>& output_path,
                                          std::string_view password, std::string_view format) {
  std::string payload;
  if (format == "json") {
    payload = pyjson::dumps(data);
  } else if (format == "pickle") {
    payload = pickle::dumps(data);
  } else {
    // Does not return, so payload is always filled when sealing starts, and an unknown format
    // costs no key derivation.
    unsupportedFormat(format);
  }
  std::string envelope = sealEnvelope(payload, password);
  if (!output_path) return envelope;
  writeFileAtomic(*output_path, envelope);
  printLine("模型已并保存到: " + output_path->string());
  return std::nullopt;
}

Value decrypt_config(const std::filesystem::path& encrypted_path, std::string_view password,
                     std::string_view format) {
  // Decrypts before looking at the format, so a wrong password is reported ahead of an unsupported
  // format name.
  std::string plain = openEnvelope(readFileBytes(encrypted_path, kMaxDataFileBytes), password);
  return detail::decodePayload(plain, format);
}

}  // namespace tavixsdk::utils
