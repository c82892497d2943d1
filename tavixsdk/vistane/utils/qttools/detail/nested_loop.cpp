#include "tavixsdk/vistane/utils/qttools/detail/nested_loop.h"

#include <utility>

#include <QEventLoop>
#include <QTimer>

#include "tavixsdk/utils/interrupt.h"

namespace tavixsdk::vistane::qttools::detail {

void runNestedLoop(QEventLoop& loop, std::exception_ptr& failure) {
  // The kit's waits look at the interrupt flag at least every 100 ms.
  QTimer interrupts;
  if (tavixsdk::utils::isInterruptibleThread()) {
    interrupts.setInterval(100);
    QObject::connect(&interrupts, &QTimer::timeout, &loop, [&] {
      try {
        tavixsdk::utils::checkInterrupt();
      } catch (...) {
        failure = std::current_exception();
        loop.quit();
      }
    });
    interrupts.start();
  }
  loop.exec();
  interrupts.stop();
  if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
}

}  // namespace tavixsdk::vistane::qttools::detail
