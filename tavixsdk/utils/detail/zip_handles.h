#pragma once

// Owning handles of libzip's objects, for the kit's in-memory archives
// (NPZ files, weights files). An archive is discarded, never written back:
// archives are built in a buffer source and taken from there.

#include <zip.h>

#include <memory>
#include <string>

namespace tavixsdk::utils::detail {

struct ZipCloser {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

/// A local zip_error_t: it owns a string once formatted, finished on every path.
class ZipError {
 public:
  ZipError() { zip_error_init(&e_); }
  ~ZipError() { zip_error_fini(&e_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  zip_error_t* get() { return &e_; }
  std::string text() {
    const char* s = zip_error_strerror(&e_);
    return s ? s : "unknown error";
  }

 private:
  zip_error_t e_;
};

}  // namespace tavixsdk::utils::detail
