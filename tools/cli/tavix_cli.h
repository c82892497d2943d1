#pragma once

// The command line of the kit's own programs (examples and tools), one
// manner for all of them:
//   --help       what the program does, its options and their defaults, on
//                standard output; exit status 0
//   --version    the kit's version on standard output; exit status 0
//   a bad command line (an unknown option, a missing value, a value the
//   program refuses) names the option on standard error; exit status 2.
// Parsing comes first in main, before a window, a sensor or a file exists,
// so that none of that happens for a command line that only asks for help or
// is refused. The parser is CLI11.

#include <CLI/CLI.hpp>

#include <charconv>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tavixsdk/_version.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::tools::cli {

/// The exit status of a refused command line.
inline constexpr int kBadCommandLine = 2;

/// A command line the parser took but the program refuses (options that
/// exclude each other, an option that needs another): thrown from the check
/// given to Program::parseArgs, reported as the parser's own refusals are.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// One program's parser: CLI11's App with the kit's --help and --version
/// and its way of reporting a refused command line.
class Program : public CLI::App {
 public:
  /// `name` is the program's name as users type it; `description` the
  /// first lines of its help.
  Program(std::string name, std::string description) : CLI::App(std::move(description) + "\n", name) {
    set_help_flag("-h,--help", "Print this help and exit");
    set_version_flag("--version", versionLine(name), "Print the kit's version and exit");
  }

  /// "<program> (tavixsdk) <version>".
  static std::string versionLine(const std::string& name) {
    return name + " (tavixsdk) " + std::string(__version__);
  }

  /// Parses the command line, then runs `check` (which may throw
  /// UsageError). nullopt: the program is to run. Otherwise the status to
  /// exit with, its text already written: 0 after --help or --version, 2
  /// for a refused command line.
  std::optional<int> parseArgs(int argc, const char* const* argv, const std::function<void()>& check = {}) {
    try {
      parse(argc, argv);
      if (check) check();
    } catch (const CLI::CallForHelp&) {
      std::cout << help() << std::flush;
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      std::cout << help("", CLI::AppFormatMode::All) << std::flush;
      return 0;
    } catch (const CLI::CallForVersion& e) {
      std::cout << e.what() << '\n' << std::flush;
      return 0;
    } catch (const CLI::ExtrasError&) {
      return refuseExtras();
    } catch (const CLI::RequiredError& e) {
      // CLI11 looks for what is missing before it looks at what it did not
      // expect; an unknown option is the first thing to name.
      return remaining().empty() ? refuse(e.what()) : refuseExtras();
    } catch (const CLI::ArgumentMismatch& e) {
      return refuse(missingValue(e.what()).value_or(e.what()));
    } catch (const CLI::ParseError& e) {
      return refuse(e.what());
    } catch (const UsageError& e) {
      return refuse(e.what());
    }
    return std::nullopt;
  }

  /// CLI11's words for an option given last without its value ("--out: 1
  /// required DIR missing") in plain ones: "--out needs a value (DIR)".
  /// nullopt for its other mismatches, which stay as CLI11 words them.
  static std::optional<std::string> missingValue(std::string_view message) {
    constexpr std::string_view required = " required ", missing = " missing";
    const std::size_t colon = message.find(": ");
    if (colon == std::string_view::npos || colon + 2 + missing.size() > message.size() ||
        !message.ends_with(missing)) {
      return std::nullopt;
    }
    const std::string_view name = message.substr(0, colon);
    const std::string_view rest = message.substr(colon + 2, message.size() - colon - 2 - missing.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || !rest.substr(digits).starts_with(required)) {
      return std::nullopt;
    }
    const std::string_view count = rest.substr(0, digits);
    const std::string_view type = rest.substr(digits + required.size());
    std::string plain(name);
    plain += count == "1" ? " needs a value" : " needs " + std::string(count) + " values";
    if (!type.empty()) plain += " (" + std::string(type) + ")";
    return plain;
  }

  /// Names the arguments the parser did not expect.
  int refuseExtras() const {
    // CLI11 2.1 lists them back to front in its message; remaining() has
    // them in order.
    const std::vector<std::string> extras = remaining();
    std::string listed;
    for (const std::string& arg : extras) listed += (listed.empty() ? "" : " ") + arg;
    return refuse((extras.size() == 1 ? "The following argument was not expected: "
                                      : "The following arguments were not expected: ") +
                  listed);
  }

  /// Writes `message` on standard error as a refused command line and
  /// returns the exit status for it.
  int refuse(std::string_view message) const {
    std::cout << std::flush;
    std::cerr << get_name() << ": " << message << '\n'
              << "Run '" << get_name() << " --help' for the options and their defaults.\n"
              << std::flush;
    return kBadCommandLine;
  }
};

/// Throws when the file an option names could not be written at the end
/// of the work: checked before it starts, so that a long run is not lost
/// to an output path ("--out: cannot write /x/y.md: Permission denied").
/// \throws std::runtime_error naming the option, the path and the reason.
inline void requireWritableFile(const std::filesystem::path& path, std::string_view option) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw std::runtime_error(std::string(option) + ": " + path.string() + " is a directory; give a file");
  }
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (const std::error_code why = tavixsdk::utils::writableDirectory(dir)) {
    throw std::runtime_error(std::string(option) + ": cannot write " + path.string() + ": " + why.message());
  }
}

/// A value that must be one of `choices`: "takes onnx or torch, not 'x'".
/// (The help shows the choices as the option's type name gives them.)
inline CLI::Validator oneOf(std::vector<std::string> choices) {
  std::string listed;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  }
  return CLI::Validator(
      [choices, listed](std::string& value) -> std::string {
        for (const std::string& c : choices) {
          if (value == c) return {};
        }
        return "takes " + listed + ", not '" + value + "'";
      },
      "");
}

/// A whole number from `least` to `most` written in decimal digits alone:
/// "takes a whole number from 1 to 64, not '0'".
inline CLI::Validator wholeNumber(long long least, long long most) {
  return CLI::Validator(
      [least, most](std::string& value) -> std::string {
        long long n = 0;
        const char* end = value.data() + value.size();
        const auto [ptr, ec] = std::from_chars(value.data(), end, n);
        if (value.empty() || ec != std::errc() || ptr != end || n < least || n > most) {
          return "takes a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
                 ", not '" + value + "'";
        }
        return {};
      },
      "");
}

}  // namespace tavixsdk::tools::cli
