// Every GL driver a test process loads stays loaded until the process ends.
//
// Mesa's GLX and EGL loaders unload their DRI driver (swrast_dri.so, with
// LLVM behind it) when the last display or context that used it goes: Qt
// does that when its application ends, GLFW at glfwTerminate. The driver
// still holds a few blocks then, and LeakSanitizer's exit-time check reports
// them from "<unknown module>": the code that allocated them is unmapped,
// so no suppression by library name can match. ThreadSanitizer aborts
// outright when a library it was told to ignore is unloaded.
//
// Pinning the driver after a context exists (dlopen with RTLD_NODELETE)
// only covers the tests that remember to call it, and only after the first
// context: a driver loaded and dropped before the pin, or loaded by a second
// loader (GLX and EGL in one process), still goes. Refusing the unload
// itself covers every loader, every test and every moment, whoever loaded
// the driver: this definition of dlclose comes before the C library's in
// the process's symbol lookup (an executable's own definitions are searched
// first), so the GL loaders' calls land here; anything that is not a GL
// library goes on to the next dlclose (the sanitizer's interceptor, then the
// C library's). A refused unload is what a program that links libGL at
// build time has anyway: the driver lives as long as the process.

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <string_view>

namespace {

// The libraries a GL stack loads at run time: Mesa's DRI drivers and its
// shared gallium core, glvnd's dispatch libraries (libGL, libGLX, libEGL,
// libOpenGL, libGLdispatch) and its vendor libraries (libGLX_mesa,
// libEGL_mesa), and the GL API table they share (libglapi).
bool isGlLibrary(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto starts = [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
  const std::string_view dri = "_dri.so";
  return (name.size() > dri.size() && name.substr(name.size() - dri.size()) == dri) || starts("libGL") ||
         starts("libEGL") || starts("libOpenGL") || starts("libglapi") || starts("libgallium");
}

using DlcloseFn = int (*)(void*);

DlcloseFn nextDlclose() {
  static std::atomic<DlcloseFn> next{nullptr};
  DlcloseFn fn = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<DlcloseFn>(dlsym(RTLD_NEXT, "dlclose"));
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

extern "C" __attribute__((visibility("default"), used)) int dlclose(void* handle) {
  link_map* map = nullptr;
  if (handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
      map->l_name != nullptr && isGlLibrary(map->l_name)) {
    return 0;  // kept: see above
  }
  return nextDlclose()(handle);
}
