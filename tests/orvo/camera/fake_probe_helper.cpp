// A stand-in for the camera probe's helper program. Its first argument (the
// camera index) chooses what it does, so the probe's waiting, terminating
// and reaping can be tested without a camera.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) std::_Exit(3);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int fd = std::atoi(argv[4]);
  switch (std::atoi(argv[1])) {
    case 0:  // never reports
      hang();
    case 1:  // never reports and ignores the terminate signal
      ::signal(SIGTERM, SIG_IGN);
      hang();
    case 2:  // reports success and lingers
      report(fd, "ok");
      hang();
    case 3:  // ends without a report
      return 0;
    case 4:  // talks on its standard output, then reports its arguments
      std::puts("noise");
      std::fflush(stdout);
      report(fd, std::string("fail\t") + argv[1] + " " + argv[2] + " " + argv[3] + " " + argv[4]);
      return 0;
    default:
      return 2;
  }
}
