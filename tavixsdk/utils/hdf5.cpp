#include "tavixsdk/utils/hdf5.h"

#include <hdf5.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tavixsdk/utils/log.h"

namespace tavixsdk::utils::h5 {

static_assert(std::is_same_v<hid_t, Id>, "hid_t is a 64-bit integer from HDF5 1.10 on");

namespace {

herr_t closeId(Kind kind, hid_t id) {
  switch (kind) {
    case Kind::File: return H5Fclose(id);
    case Kind::Group: return H5Gclose(id);
    case Kind::Dataset: return H5Dclose(id);
    case Kind::Dataspace: return H5Sclose(id);
    case Kind::Datatype: return H5Tclose(id);
    case Kind::PropertyList: return H5Pclose(id);
  }
  return -1;
}

// Keeps the most specific description: the walk goes from where the error
// was detected up to the API call, so the first entry is the one wanted.
herr_t firstDescription(unsigned n, const H5E_error2_t* err, void* out) {
  auto& text = *static_cast<std::string*>(out);
  if (n == 0 && err != nullptr && err->desc != nullptr) text = err->desc;
  return 0;
}

}  // namespace

Handle::Handle(Kind kind, Id id, std::string_view what) : kind_(kind) {
  check(id, what);
  id_ = id;
}

Handle::~Handle() {
  if (id_ < 0) return;
  QuietErrors quiet;
  if (closeId(kind_, id_) < 0) {
    H5Eclear2(H5E_DEFAULT);
    static const Logger log("utils.hdf5");
    log.error("an HDF5 identifier could not be closed");
  }
}

Handle::Handle(Handle&& other) noexcept
    : kind_(other.kind_), id_(std::exchange(other.id_, -1)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Handle old(std::move(*this));
    kind_ = other.kind_;
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

void Handle::close() {
  if (id_ < 0) return;
  const hid_t id = std::exchange(id_, -1);
  QuietErrors quiet;
  check(closeId(kind_, id), "cannot close an HDF5 object");
}

void throwError(std::string_view what) {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, firstDescription, &reason);
  H5Eclear2(H5E_DEFAULT);
  std::string message(what);
  if (!reason.empty()) message += ": " + reason;
  throw std::runtime_error(message);
}

QuietErrors::QuietErrors() {
  H5E_auto2_t func = nullptr;
  void* data = nullptr;
  if (H5Eget_auto2(H5E_DEFAULT, &func, &data) >= 0) {
    func_ = reinterpret_cast<void*>(func);
    data_ = data;
    saved_ = true;
  }
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

QuietErrors::~QuietErrors() {
  if (saved_) H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(func_), data_);
}

bool libraryThreadsafe() {
  hbool_t safe = 0;
  return H5is_library_threadsafe(&safe) >= 0 && safe;
}

}  // namespace tavixsdk::utils::h5
