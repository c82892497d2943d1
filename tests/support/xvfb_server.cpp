#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/xvfb.h"

namespace tavixsdk::test {

XvfbServer::XvfbServer() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("Xvfb: pipe: ") + std::strerror(errno));
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error(std::string("Xvfb: fork: ") + std::strerror(error));
  }
  if (pid_ == 0) {
    // A program killed by its time limit or a sanitizer must not leave the
    // server behind, nor the server hold the program's output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    // The server writes its display number to this descriptor when ready.
    const int out = dup(fds[1]);
    const std::string fd = std::to_string(out);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    // -noreset: an X server resets when its last client disconnects and
    // closes every connection accepted meanwhile, so a program that ends
    // its last connection and opens a new one (glfwTerminate then
    // glfwInit, one Qt application after another) would now and then be
    // refused, more often the busier the machine.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
          "1280x1024x24", "-nolock", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c = 0;
  ssize_t got = 0;
  while ((got = read(fds[0], &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
    if (got == 1 && c == '\n') break;
    if (got == 1) number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("Xvfb did not report a display (is /usr/bin/Xvfb installed?)");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tavixsdk::test
