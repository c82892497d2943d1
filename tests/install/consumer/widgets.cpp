// The sensor viewer widgets: without a QApplication the dome view refuses to
// be built, naming what is missing (no window, so no display is needed).
#include <exception>
#include <iostream>

#include "tavixsdk/orvo/widgets/GLOrvoWidget.h"

int main() {
  try {
    tavixsdk::orvo::widgets::GLOrvoWidget view;
    std::cout << "widgets: built without an application\n";
    return 1;
  } catch (const std::logic_error& e) {
    std::cout << "widgets: " << e.what() << '\n';
  }
}
