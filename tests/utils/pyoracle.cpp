/*
 * Sends batches of requests to a Python script and parses its replies. A request is one line: the
 * command, then each field in hex behind a tab, so raw bytes may hold tabs or newlines without
 * breaking the format. run joins the queued lines, runBatch passes them on in a temporary file,
 * and the nth output line is taken as the answer to the nth request.
 */
#include "tests/utils/pyoracle.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string runBatch(const std::string& input) {
  TempDir dir;
  auto in_path = dir.write("requests.txt", input);
  // Fixed interpreter and script paths; the requests travel in a file.
  Subprocess oracle(kPython, {TAVIX_PYORACLE_SCRIPT, in_path.string()});
  if (!oracle.wait(std::chrono::minutes(5))) {
    throw std::runtime_error("pyoracle.py did not finish: " + oracle.err());
  }
  // Standard error comes last, so a traceback fills the places of requests that got no reply.
  return oracle.out() + oracle.err();
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::string out;
  // A last odd digit is dropped: "4a7" gives the single byte 0x4a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

bool PyOracle::available() {
  static const bool ok = [] {
    if (!std::filesystem::exists(kPython)) return false;
    OracleAnswer a = ask("has_numpy");
    return a.ok && a.bytes == "1";
  }();
  return ok;
}

bool PyOracle::hasTorch() {
  // The && keeps ask from running when available has already said no.
  static const bool ok = available() && ask("has_torch").bytes == "1";
  return ok;
}

std::size_t PyOracle::add(std::string_view command, std::vector<std::string> fields) {
  std::string line(command);
  for (const auto& f : fields) line += "\t" + toHex(f);
  lines_.push_back(std::move(line));
  return lines_.size() - 1;
}

std::vector<OracleAnswer> PyOracle::run() {
  std::string input;
  for (const auto& l : lines_) input += l + "\n";
  std::string output = runBatch(input);
  std::vector<OracleAnswer> answers;
  std::size_t pos = 0;
  while (pos < output.size() && answers.size() < lines_.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    OracleAnswer a;
    if (line.starts_with("ok ")) {
      a.ok = true;
      a.bytes = fromHex(line.substr(3));
    } else {
      // A line with neither prefix, such as one from a traceback, becomes the error text whole.
      a.error = std::string(line.starts_with("err ") ? line.substr(4) : line);
    }
    answers.push_back(std::move(a));
    pos = end + 1;
  }
  while (answers.size() < lines_.size()) answers.push_back({false, {}, "no answer: " + output});
  // Clearing lets the object take another batch, whose indexes start at 0 again.
  lines_.clear();
  return answers;
}

OracleAnswer PyOracle::ask(std::string_view command, std::vector<std::string> fields) {
  PyOracle o;
  o.add(command, std::move(fields));
  // run pads missing answers, so front is valid even when the script printed nothing.
  return o.run().front();
}

}  // namespace tavixsdk::test
