/*
 * Carries cv::Mat arrays to a Python process and back as hand-built .npy files in the object's
 * directory. put() writes a version 1.0 header and the raw elements, run() executes a script
 * beside them, and get() finds type and shape by text search in the header. Types and lengths are
 * little-endian, and elements are copied as they lie in memory. put() and run() report failure
 * through gtest assertions, while get() throws.
 */
#include "tests/support/numpy_script.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tavixsdk::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string descrOf(int depth) {
  switch (depth) {
    case CV_8U:
      return "|u1";
    case CV_8S:
      return "|i1";
    case CV_16U:
      return "<u2";
    case CV_16S:
      return "<i2";
    case CV_32S:
      return "<i4";
    case CV_16F:
      return "<f2";
    case CV_32F:
      return "<f4";
    default:
      return "<f8";
  }
}

int depthOf(const std::string& descr) {
  // One byte per element in both, so a numpy bool array loads without conversion.
  if (descr == "|u1" || descr == "|b1") return CV_8U;
  if (descr == "|i1") return CV_8S;
  if (descr == "<u2") return CV_16U;
  if (descr == "<i2") return CV_16S;
  if (descr == "<i4" || descr == "<u4") return CV_32S;
  if (descr == "<f2") return CV_16F;
  if (descr == "<f4") return CV_32F;
  // For "<i8" this names only the destination depth; get() must still convert each value, since
  // int64 bits are not a double.
  if (descr == "<f8" || descr == "<i8") return CV_64F;
  throw std::runtime_error("numpy type not handled: " + descr);
}

}  // namespace

bool NumpyScript::available() {
  static const bool ok = [] {
    if (!std::filesystem::exists(kPython)) return false;
    Subprocess python(kPython, {"-c", "import numpy"});
    const auto exit = python.wait();
    return exit && exit->signal == 0 && exit->code == 0;
  }();
  return ok;
}

void NumpyScript::put(const std::string& name, const cv::Mat& array) const {
  // The elements go out below as one block, so a Mat with gaps between its rows is packed first.
  const cv::Mat m = array.isContinuous() ? array : array.clone();
  std::vector<int> shape(m.size.p, m.size.p + m.dims);
  // Interleaved channels vary fastest in memory, so a 4 x 5 three-channel Mat is shape (4, 5, 3).
  if (m.channels() > 1) shape.push_back(m.channels());
  std::ostringstream dims;
  for (int s : shape) dims << s << ", ";
  std::string header = "{'descr': '" + descrOf(m.depth()) + "', 'fortran_order': False, 'shape': (" +
                       dims.str() + "), }";
  // Magic, version 1.0, header length; the header is padded to 64 bytes.
  const std::size_t unpadded = 10 + header.size() + 1;
  // A 2 x 3 float32 Mat gives 61 characters, so unpadded is 72 and 56 spaces make 128 in all; the
  // outer modulo adds none at an exact multiple.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(dir() / (name + ".npy"), std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  const auto len = static_cast<std::uint16_t>(header.size());
  out.put(static_cast<char>(len & 0xff));
  out.put(static_cast<char>(len >> 8));
  out << header;
  out.write(reinterpret_cast<const char*>(m.data),
            static_cast<std::streamsize>(m.total() * m.elemSize()));
  // A failure returns from put() only; the calling test carries on.
  ASSERT_TRUE(out.good()) << name;
}

void NumpyScript::run(const std::string& script) const {
  const auto path = dir() / "reference.py";
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python starts.
  std::ofstream(path) << "import sys, os\nimport numpy as np\nos.chdir(sys.argv[1])\n" << script;
  Subprocess python(kPython, {path.string(), dir().string()});
  const auto exit = python.wait(std::chrono::minutes(10));
  ASSERT_TRUE(exit && exit->signal == 0 && exit->code == 0) << script << python.out() << python.err();
}

cv::Mat NumpyScript::get(const std::string& name) const {
  std::ifstream in(dir() / (name + ".npy"), std::ios::binary);
  char magic[10];
  in.read(magic, 10);
  if (!in || std::string(magic, 6) != "\x93NUMPY") throw std::runtime_error("no .npy file: " + name);
  // Without the unsigned casts, a length byte of 128 or more could turn negative and spoil the
  // sum.
  const std::size_t len = static_cast<unsigned char>(magic[8]) |
                          (static_cast<std::size_t>(static_cast<unsigned char>(magic[9])) << 8);
  std::string header(len, '\0');
  in.read(header.data(), static_cast<std::streamsize>(len));
  // The header is a Python dict literal: {'descr': '<f4', ..., 'shape': (2, 3), }
  const auto after = [&](const std::string& key) {
    const auto at = header.find(key);
    if (at == std::string::npos) throw std::runtime_error("bad .npy header: " + header);
    return at + key.size();
  };
  const auto descrAt = after("'descr': '");
  const std::string type = header.substr(descrAt, header.find('\'', descrAt) - descrAt);
  const auto shapeAt = after("'shape': (");
  std::istringstream dims(header.substr(shapeAt, header.find(')', shapeAt) - shapeAt));
  std::vector<int> shape;
  for (std::string item; std::getline(dims, item, ',');) {
    // put() writes shapes like "2, 3, ", whose last piece is blank; the digit test drops it.
    if (item.find_first_of("0123456789") != std::string::npos) shape.push_back(std::stoi(item));
  }
  std::size_t count = 1;
  for (int s : shape) count *= static_cast<std::size_t>(s);
  // A numpy scalar has shape () and count 1, and becomes 1 x 1.
  if (shape.empty()) shape = {1};
  if (shape.size() == 1) shape.push_back(1);
  const int depth = depthOf(type);
  cv::Mat out(static_cast<int>(shape.size()), shape.data(), depth);
  if (type == "<i8") {
    std::vector<std::int64_t> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * 8));
    // Integers beyond 2^53 in magnitude may be rounded here.
    for (std::size_t i = 0; i < count; ++i) out.ptr<double>()[i] = static_cast<double>(values[i]);
  } else {
    in.read(reinterpret_cast<char*>(out.data),
            static_cast<std::streamsize>(count * out.elemSize()));
  }
  if (!in) throw std::runtime_error("short .npy file: " + name);
  return out;
}

}  // namespace tavixsdk::test
