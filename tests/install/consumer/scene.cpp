// The stand-alone scene window: without a display it cannot open, and says
// so.
#include <iostream>
#include <stdexcept>

#include "tavixsdk/vistane/scene/scene.h"

int main() {
  try {
    tavixsdk::vistane::scene::Scene scene;
    std::cout << "scene: opened a window without a display\n";
    return 1;
  } catch (const std::runtime_error& e) {
    std::cout << "scene: " << e.what() << '\n';
  }
}
