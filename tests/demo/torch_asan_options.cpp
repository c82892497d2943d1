// AddressSanitizer options of the executable whose tests load the PyTorch
// engine's library (and LibTorch with it) at run time, built in so the tests
// behave the same under ctest and by hand.
//
// LibTorch's OpenMP workers outlive the tests: they idle until the process
// ends, each holding dynamic TLS blocks of the libraries that came in by
// dlopen. ASan's __tls_get_addr interceptor guesses the extent of a block
// that starts 16 bytes past a page boundary from a header it expects glibc
// to have written in front of it; this glibc writes none, LibTorch's ~10 KB
// block lands exactly there, and the garbage range ("glibc >=2.19
// suspected" at verbosity 2) makes LeakSanitizer's exit-time scan fault
// ("Tracer caught signal 11"). Without the interceptor the blocks stay what
// they are, heap chunks the thread's DTV points to, so the leak check still
// reaches whatever they hold: nothing is hidden, only the misread range goes.

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
