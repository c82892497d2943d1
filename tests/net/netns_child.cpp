// A test process that makes a rig, starts a program inside it, says the
// names and waits to be killed: the rig's test kills it with SIGKILL and
// checks that nothing it made is left.

#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/support/netns.h"

int main() {
  std::string why;
  auto net = tavixsdk::test::NetnsPair::create(&why);
  if (!net) {
    std::cout << "SKIP " << why << std::endl;
    return 0;
  }
  auto inside = net->start(net->b(), "/bin/sleep", {"600"});
  std::cout << "NETNS " << net->a().netns << ' ' << net->b().netns << "\nREADY" << std::endl;
  for (;;) ::pause();
}
