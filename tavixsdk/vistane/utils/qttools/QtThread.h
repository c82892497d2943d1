#pragma once

// QtThread: runs one function, with its arguments bound when the thread is
// made, on a Qt worker thread and hands the result back through
// sigFinished. A receiver on the GUI thread gets the result there through
// Qt's automatic (queued) connection.

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include <QThread>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::qttools {

class TAVIX_EXPORT QtThread : public QThread {
  Q_OBJECT

 public:
  using Function = std::function<tavixsdk::utils::Value()>;

  /// `func` with nothing bound.
  explicit QtThread(Function func);

  /// `func` called with copies of `args` on every run; its result becomes a
  /// Value (a function returning nothing gives None).
  template <class F, class... Args>
    requires(std::is_invocable_v<std::decay_t<F>&, std::decay_t<Args>&...> &&
             (sizeof...(Args) > 0 || !std::is_convertible_v<F, Function>))
  explicit QtThread(F&& func, Args&&... args)
      : QtThread(Function([f = std::forward<F>(func), ... a = std::forward<Args>(args)]() mutable {
          if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>) {
            std::invoke(f, a...);
            return tavixsdk::utils::Value();
          } else {
            return tavixsdk::utils::Value(std::invoke(f, a...));
          }
        })) {}

  /// Waits for a run in progress: Qt aborts the process when a running
  /// thread's object is destroyed. What the run did is ordered before the
  /// destructor's return, also for ThreadSanitizer (which cannot see Qt's
  /// own wait).
  ~QtThread() override;

  Function func;

 signals:
  /// Once per run, from the worker thread, with what `func` returned. A
  /// `func` that throws is reported (printExc) and emits nothing.
  void sigFinished(const tavixsdk::utils::Value& result);

 protected:
  void run() override;

 private:
  void runFunction();

  // Counted up last thing on the worker thread, read after the wait.
  std::atomic<unsigned> runs_ended_{0};
};

}  // namespace tavixsdk::vistane::qttools
