#pragma once

#include <string>

#include <QVariant>

namespace tavixsdk::vistane::utils::toolbox::detail {

/// The type a QVariant holds, for messages; "NoneType" for an empty one.
inline std::string variantTypeName(const QVariant& v) {
  return v.isValid() ? std::string(v.metaType().name()) : std::string("NoneType");
}

}  // namespace tavixsdk::vistane::utils::toolbox::detail
