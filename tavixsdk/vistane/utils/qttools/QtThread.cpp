#include "tavixsdk/vistane/utils/qttools/QtThread.h"

#include <QMetaType>

#include "tavixsdk/vistane/functions/exceptions.h"

namespace tavixsdk::vistane::qttools {

QtThread::QtThread(Function f) : QThread(nullptr), func(std::move(f)) {
  // The result crosses threads in a queued call.
  qRegisterMetaType<tavixsdk::utils::Value>("tavixsdk::utils::Value");
}

QtThread::~QtThread() { wait(); }

void QtThread::run() {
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
