#include "tavixsdk/vistane/utils/qttools/detail/value_args.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::vistane::qttools::detail {

using tavixsdk::utils::Value;

void wrongType(const char* argument, const char* expected, const Value& got) {
  throw std::invalid_argument(std::string(argument) + " must be " + expected + ", not " +
                              got.typeName());
}

QString textArg(const Value& v, const char* argument) {
  if (!v.isStr()) wrongType(argument, "str", v);
  return toQString(v.asStr());
}

bool flagArg(const Value& v, const char* argument) {
  if (v.isBool()) return v.asBool();
  if (v.isInt()) return v.isBigInt() || v.asInt() != 0;
  wrongType(argument, "bool", v);
}

int indexArg(const Value& v, const char* argument) {
  if (!v.isInt()) wrongType(argument, "int", v);
  if (v.isBigInt() || v.asInt() < std::numeric_limits<int>::min() ||
      v.asInt() > std::numeric_limits<int>::max()) {
    throw std::out_of_range(std::string(argument) + " out of range: " + v.intDecimal());
  }
  return static_cast<int>(v.asInt());
}

double numberArg(const Value& v, const char* argument) {
  return tavixsdk::utils::numberOf(v, [argument](const Value& got) {
    return std::string(argument) + " must be a number, not " + got.typeName();
  });
}

QStringList textsArg(const Value& v, const char* argument) {
  if (!v.isList() && !v.isTuple()) wrongType(argument, "list", v);
  QStringList out;
  for (const Value& item : v.items()) {
    if (!item.isStr()) wrongType(argument, "a list of str", item);
    out << toQString(item.asStr());
  }
  return out;
}

QString toQString(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

Value toValue(const QString& text) { return Value(text.toStdString()); }

bool isRow(const QString& type) {
  if (type == QLatin1String("v")) return false;
  if (type == QLatin1String("h")) return true;
  throw std::invalid_argument("type must be 'h' or 'v', got " +
                              tavixsdk::utils::strRepr(type.toStdString()));
}

void tighten(QLabel* label) {
  label->adjustSize();
  label->setFixedWidth(label->width());
}

}  // namespace tavixsdk::vistane::qttools::detail
