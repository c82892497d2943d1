#pragma once

// Scoped use with a report: shader programs and frame buffers run a block
// between their bind and their release, and a block left by an exception
// prints "An exception occurred: <type>: <message>" before the release and
// lets the exception go on. A plain RAII guard cannot print it: a destructor
// does not see the exception passing.

#include <functional>
#include <type_traits>
#include <utility>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::items {

/// Prints "An exception occurred: <type>: <message>" for the exception being
/// handled; call it inside a catch block.
TAVIX_EXPORT void printScopeException() noexcept;

/// enter(); f(object); leave(); with the report and leave() on an exception,
/// which then continues. Returns what f returns.
template <typename Object, typename F>
decltype(auto) runScoped(Object& object, void (Object::*enter)(), void (Object::*leave)(), F&& f) {
  using Result = std::invoke_result_t<F, Object&>;
  (object.*enter)();
  auto run = [&]() -> Result {
    try {
      return std::invoke(std::forward<F>(f), object);
    } catch (...) {
      printScopeException();
      (object.*leave)();
      throw;
    }
  };
  if constexpr (std::is_void_v<Result>) {
    run();
    (object.*leave)();
  } else {
    Result result = run();
    (object.*leave)();
    return result;
  }
}

}  // namespace tavixsdk::vistane::items
