#pragma once

// Binding a model description's argument lists to a layer's constructor.
//
// A description gives constructor arguments the way Python calls do: values
// by position, then values by name. Each layer type declares its parameters
// in order (a Signature: name, default or required, what kinds of value it
// takes); the binder checks a call against it with Python's rules and texts
// ("Conv.__init__() missing 1 required positional argument: 'kernel_size'",
// "… got an unexpected keyword argument 'foo'"), fills the defaults and
// converts values the way Python would use them (a bool is an int, an int is
// a float), refusing anything else with a type error naming the parameter.
// YAML's null is a value of its own (None): a parameter that takes None has
// an absent value, never a sentinel number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::torchconf {

/// Named values of a call, in the order given.
using Kwargs = std::vector<std::pair<std::string, utils::Value>>;

/// What a parameter takes; combine with |.
namespace accepts {
inline constexpr unsigned Int = 1u << 0;        // int (a bool counts as 0 or 1)
inline constexpr unsigned Float = 1u << 1;      // float (an int or bool is converted)
inline constexpr unsigned Bool = 1u << 2;       // bool (an int by its truth)
inline constexpr unsigned Text = 1u << 3;       // str
inline constexpr unsigned IntPair = 1u << 4;    // a list or tuple of two ints
inline constexpr unsigned FloatPair = 1u << 5;  // a list or tuple of two numbers
inline constexpr unsigned None = 1u << 6;       // None: the value is absent
inline constexpr unsigned Any = 1u << 7;        // anything, unconverted
}  // namespace accepts

struct TAVIX_EXPORT Param {
  std::string name;
  unsigned kinds = accepts::Any;
  /// The default; nullopt for a required parameter.
  std::optional<utils::Value> default_value;

  static Param required(std::string name, unsigned kinds) { return {std::move(name), kinds, std::nullopt}; }
  static Param optional(std::string name, unsigned kinds, utils::Value def) {
    return {std::move(name), kinds, std::move(def)};
  }
};

/// One call's arguments: values by position, then by name.
struct TAVIX_EXPORT CallArgs {
  std::vector<utils::Value> positional;
  Kwargs named;

  /// A description row's argument list: every map among the items gives
  /// named values (a later map replaces an earlier value of the same name),
  /// every other item is positional, in order.
  /// \throws TypeError for an argument list that is not a list.
  static CallArgs fromRow(const utils::Value& args);
};

/// The values of a bound call, converted and with defaults filled in.
class TAVIX_EXPORT BoundArgs {
 public:
  /// The value of `name` as bound (None for an absent one).
  /// \throws std::out_of_range for a name the signature does not have.
  const utils::Value& value(std::string_view name) const;
  bool isNone(std::string_view name) const { return value(name).isNone(); }
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> optInteger(std::string_view name) const;
  double real(std::string_view name) const;
  std::optional<double> optReal(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<bool> optFlag(std::string_view name) const;
  const std::string& text(std::string_view name) const;
  /// An int as one element, a pair as two.
  std::vector<std::int64_t> ints(std::string_view name) const;
  std::optional<std::vector<std::int64_t>> optInts(std::string_view name) const;
  std::vector<double> reals(std::string_view name) const;
  std::optional<std::vector<double>> optReals(std::string_view name) const;
  /// Positional values beyond the parameters (signatures with *args).
  const std::vector<utils::Value>& extraPositional() const { return extra_positional_; }
  /// Named values the parameters do not have (signatures with **kwargs).
  const Kwargs& extraNamed() const { return extra_named_; }

 private:
  friend class Signature;
  std::vector<std::pair<std::string, utils::Value>> values_;
  std::vector<utils::Value> extra_positional_;
  Kwargs extra_named_;
};

struct SignatureOptions {
  /// The call counts a `self` (constructors) in its positional counts.
  bool counts_self = true;
  /// Takes any further positional values (*args).
  bool var_positional = false;
  /// Takes any further named values (**kwargs).
  bool var_named = false;
};

/// A constructor's parameters, in order.
class TAVIX_EXPORT Signature {
 public:
  using Options = SignatureOptions;

  /// `callable` is how messages name the call: "Conv.__init__",
  /// "BaseLayer.init".
  Signature(std::string callable, std::vector<Param> params, Options options);
  Signature(std::string callable, std::vector<Param> params)
      : Signature(std::move(callable), std::move(params), Options{}) {}

  /// A constructor's signature: messages name "<class_name>.__init__()".
  static Signature init(const std::string& class_name, std::vector<Param> params,
                        Options options = {});

  const std::string& callable() const { return callable_; }
  const std::vector<Param>& params() const { return params_; }

  /// Binds a call with Python's checks, in Python's order: named values
  /// first (unexpected, given twice), then too many positional values, then
  /// missing required ones; then each value is converted to its parameter's
  /// kinds.
  /// \throws TypeError with Python's text for the checks, and
  /// "<callable>() argument 'c1' must be int, not str" for a value of a kind
  /// the parameter does not take; std::overflow_error for an int beyond 64
  /// bits.
  BoundArgs bind(const CallArgs& call) const;

 private:
  std::string callable_;
  std::vector<Param> params_;
  Options options_;
};

/// The text of a number as Python's str() gives it ("5", "2.5", "True").
TAVIX_EXPORT std::string pyText(const utils::Value& v);

}  // namespace tavixsdk::torchconf
