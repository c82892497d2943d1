#pragma once

// How the unit's widgets read their arguments out of dynamic values, so
// every widget refuses a wrong kind with the same words: "<argument> must
// be <type>, not <Python type name>".

#include <string>

#include <QLabel>
#include <QString>
#include <QStringList>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::qttools::detail {

[[noreturn]] void wrongType(const char* argument, const char* expected,
                            const tavixsdk::utils::Value& got);

/// Text.
QString textArg(const tavixsdk::utils::Value& v, const char* argument);
/// A flag: a bool, or an int standing for one (0 is false).
bool flagArg(const tavixsdk::utils::Value& v, const char* argument);
/// An index: an int within int's range; a bool is no index.
int indexArg(const tavixsdk::utils::Value& v, const char* argument);
/// A number: bool, int or float.
double numberArg(const tavixsdk::utils::Value& v, const char* argument);
/// A list or tuple of texts.
QStringList textsArg(const tavixsdk::utils::Value& v, const char* argument);

QString toQString(const std::string& utf8);
tavixsdk::utils::Value toValue(const QString& text);

/// The orientation argument: true for "h", false for "v".
/// \throws std::invalid_argument "type must be 'h' or 'v', got '<type>'".
bool isRow(const QString& type);

/// Fixes a label at the width of its text.
void tighten(QLabel* label);

}  // namespace tavixsdk::vistane::qttools::detail
