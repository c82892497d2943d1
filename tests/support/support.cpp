#include "tests/support/support.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace tavixsdk::test {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path() / "tavix-test-XXXXXX";
  std::string pattern = base.string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

StdoutCapture::StdoutCapture() {
  std::cout.flush();
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
  if (active_) text();
}

std::string StdoutCapture::text() {
  if (active_) {
    std::cout.flush();
    std::fflush(stdout);
    text_ = testing::internal::GetCapturedStdout();
    active_ = false;
  }
  return text_;
}

StderrCapture::StderrCapture() {
  std::cerr.flush();
  std::fflush(stderr);
  testing::internal::CaptureStderr();
}

StderrCapture::~StderrCapture() {
  if (active_) text();
}

std::string StderrCapture::text() {
  if (active_) {
    std::cerr.flush();
    std::fflush(stderr);
    text_ = testing::internal::GetCapturedStderr();
    active_ = false;
  }
  return text_;
}

void Counter::increment() {
  std::scoped_lock lock(mutex_);
  ++value_;
  cv_.notify_all();
}

int Counter::value() const {
  std::scoped_lock lock(mutex_);
  return value_;
}

bool Counter::waitFor(int target, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return value_ >= target; });
}

}  // namespace tavixsdk::test
