#include "tavixsdk/vistane/utils/qttools/QtThread.h"

#include <QMetaType>

#include "tavixsdk/vistane/functions/exceptions.h"

namespace tavixsdk::vistane::qttools {

QtThread::QtThread(Function f) : QThread(nullptr), func(std::move(f)) {
  // The result crosses threads in a queued call.
  qRegisterMetaType<tavixsdk::utils::Value>("tavixsdk::utils::Value");
}

QtThread::~QtThread() {
  wait();
  // Qt waits by its own means, which ThreadSanitizer does not see (Qt is not
  // built with it); the count, read after, makes the run's end visible.
  (void)runs_ended_.load(std::memory_order_acquire);
}

void QtThread::run() {
  runFunction();
  runs_ended_.fetch_add(1, std::memory_order_release);
}

void QtThread::runFunction() {
  tavixsdk::utils::Value result;
  try {
    result = func();
  } catch (...) {
    // Nothing may unwind out of the thread body; the run ends without
    // sigFinished and the process goes on.
    try {
      printExc("Exception in QtThread");
    } catch (...) {
    }
    return;
  }
  emit sigFinished(result);
}

}  // namespace tavixsdk::vistane::qttools
