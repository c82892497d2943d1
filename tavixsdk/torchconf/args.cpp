#include "tavixsdk/torchconf/args.h"

#include <algorithm>
#include <stdexcept>

#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::torchconf {

using utils::Value;

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as CPython lists missing names.
std::string nameList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string kindsText(unsigned kinds) {
  std::vector<std::string> parts;
  if (kinds & accepts::Int) parts.emplace_back("int");
  if (kinds & accepts::Float) parts.emplace_back("float");
  if (kinds & accepts::Bool) parts.emplace_back("bool");
  if (kinds & accepts::Text) parts.emplace_back("str");
  if (kinds & accepts::IntPair) parts.emplace_back("a pair of ints");
  if (kinds & accepts::FloatPair) parts.emplace_back("a pair of numbers");
  if (kinds & accepts::None) parts.emplace_back("None");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

bool isNumber(const Value& v) { return v.isInt() || v.isBool() || v.isFloat(); }

std::int64_t toInt(const Value& v, const std::string& where) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isBigInt()) throw std::overflow_error(where + " does not fit in 64 bits");
  return v.asInt();
}

}  // namespace

std::string pyText(const Value& v) { return utils::pyStr(v); }

CallArgs CallArgs::fromRow(const Value& args) {
  if (!args.isList() && !args.isTuple()) {
    throw TypeError("'" + args.typeName() + "' object is not iterable");
  }
  CallArgs call;
  for (const auto& item : args.items()) {
    if (!item.isDict()) {
      call.positional.push_back(item);
      continue;
    }
    for (const auto& [k, v] : item.asDict()) {
      if (!k.isStr()) throw TypeError("keywords must be strings");
      auto it = std::find_if(call.named.begin(), call.named.end(),
                             [&](const auto& e) { return e.first == k.asStr(); });
      if (it != call.named.end()) {
        it->second = v;
      } else {
        call.named.emplace_back(k.asStr(), v);
      }
    }
  }
  return call;
}

const Value& BoundArgs::value(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  throw std::out_of_range("no parameter '" + std::string(name) + "'");
}

std::int64_t BoundArgs::integer(std::string_view name) const { return value(name).asInt(); }

std::optional<std::int64_t> BoundArgs::optInteger(std::string_view name) const {
  const Value& v = value(name);
  if (v.isNone()) return std::nullopt;
  return v.asInt();
}

double BoundArgs::real(std::string_view name) const { return value(name).asFloat(); }

std::optional<double> BoundArgs::optReal(std::string_view name) const {
  const Value& v = value(name);
  if (v.isNone()) return std::nullopt;
  return v.asFloat();
}

bool BoundArgs::flag(std::string_view name) const { return value(name).asBool(); }

std::optional<bool> BoundArgs::optFlag(std::string_view name) const {
  const Value& v = value(name);
  if (v.isNone()) return std::nullopt;
  return v.asBool();
}

const std::string& BoundArgs::text(std::string_view name) const { return value(name).asStr(); }

std::vector<std::int64_t> BoundArgs::ints(std::string_view name) const {
  const Value& v = value(name);
  if (v.isInt()) return {v.asInt()};
  std::vector<std::int64_t> out;
  for (const auto& item : v.items()) out.push_back(item.asInt());
  return out;
}

std::optional<std::vector<std::int64_t>> BoundArgs::optInts(std::string_view name) const {
  if (value(name).isNone()) return std::nullopt;
  return ints(name);
}

std::vector<double> BoundArgs::reals(std::string_view name) const {
  const Value& v = value(name);
  if (v.isFloat()) return {v.asFloat()};
  std::vector<double> out;
  for (const auto& item : v.items()) out.push_back(item.asFloat());
  return out;
}

std::optional<std::vector<double>> BoundArgs::optReals(std::string_view name) const {
  if (value(name).isNone()) return std::nullopt;
  return reals(name);
}

Signature::Signature(std::string callable, std::vector<Param> params, Options options)
    : callable_(std::move(callable)), params_(std::move(params)), options_(options) {}

Signature Signature::init(const std::string& class_name, std::vector<Param> params,
                          Options options) {
  return Signature(class_name + ".__init__", std::move(params), options);
}

BoundArgs Signature::bind(const CallArgs& call) const {
  const std::string who = callable_ + "()";
  const std::size_t n = params_.size();
  std::vector<const Value*> given(n, nullptr);
  BoundArgs out;

  const std::size_t npos = call.positional.size();
  for (std::size_t i = 0; i < npos && i < n; ++i) given[i] = &call.positional[i];
  if (npos > n && options_.var_positional) {
    out.extra_positional_.assign(call.positional.begin() + static_cast<std::ptrdiff_t>(n),
                                 call.positional.end());
  }

  for (const auto& [name, v] : call.named) {
    std::size_t i = 0;
    while (i < n && params_[i].name != name) ++i;
    if (i == n) {
      if (!options_.var_named) {
        throw TypeError(who + " got an unexpected keyword argument '" + name + "'");
      }
      out.extra_named_.emplace_back(name, v);
      continue;
    }
    if (given[i]) throw TypeError(who + " got multiple values for argument '" + name + "'");
    given[i] = &v;
  }

  if (npos > n && !options_.var_positional) {
    const std::size_t self = options_.counts_self ? 1 : 0;
    std::size_t required = 0;
    for (const auto& p : params_) required += p.default_value ? 0 : 1;
    const std::size_t most = n + self;
    const std::size_t least = required + self;
    std::string takes = least == most ? std::to_string(most)
                                      : "from " + std::to_string(least) + " to " + std::to_string(most);
    const std::size_t g = npos + self;
    throw TypeError(who + " takes " + takes + " positional argument" + (most == 1 && least == most ? "" : "s") +
                    " but " + std::to_string(g) + (g == 1 ? " was" : " were") + " given");
  }

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (!given[i] && !params_[i].default_value) missing.push_back(params_[i].name);
  }
  if (!missing.empty()) {
    throw TypeError(who + " missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + nameList(missing));
  }

  for (std::size_t i = 0; i < n; ++i) {
    const Param& p = params_[i];
    if (!given[i]) {
      out.values_.emplace_back(p.name, *p.default_value);
      continue;
    }
    const Value& v = *given[i];
    const std::string where = who + " argument '" + p.name + "'";
    auto wrong = [&]() -> TypeError {
      return TypeError(where + " must be " + kindsText(p.kinds) + ", not " + v.typeName());
    };
    Value converted;
    const unsigned k = p.kinds;
    if (k & accepts::Any) {
      converted = v;
    } else if (v.isNone()) {
      if (!(k & accepts::None)) throw wrong();
    } else if (v.isBool()) {
      if (k & accepts::Bool) {
        converted = v;
      } else if (k & accepts::Int) {
        converted = toInt(v, where);
      } else if (k & accepts::Float) {
        converted = v.asBool() ? 1.0 : 0.0;
      } else {
        throw wrong();
      }
    } else if (v.isInt()) {
      if (k & accepts::Int) {
        converted = toInt(v, where);
      } else if (k & accepts::Float) {
        converted = v.toDouble();
      } else if (k & accepts::Bool) {
        converted = toInt(v, where) != 0;
      } else {
        throw wrong();
      }
    } else if (v.isFloat()) {
      if (!(k & accepts::Float)) throw wrong();
      converted = v;
    } else if (v.isStr()) {
      if (!(k & accepts::Text)) throw wrong();
      converted = v;
    } else if ((v.isList() || v.isTuple()) && v.items().size() == 2 &&
               (k & (accepts::IntPair | accepts::FloatPair))) {
      const auto& items = v.items();
      const bool ints = !items[0].isFloat() && !items[1].isFloat();
      if ((k & accepts::IntPair) && ints && (items[0].isInt() || items[0].isBool()) &&
          (items[1].isInt() || items[1].isBool())) {
        converted = Value::tuple({toInt(items[0], where), toInt(items[1], where)});
      } else if ((k & accepts::FloatPair) && isNumber(items[0]) && isNumber(items[1])) {
        converted = Value::tuple({items[0].toDouble(), items[1].toDouble()});
      } else {
        throw wrong();
      }
    } else {
      throw wrong();
    }
    out.values_.emplace_back(p.name, std::move(converted));
  }
  return out;
}

}  // namespace tavixsdk::torchconf
