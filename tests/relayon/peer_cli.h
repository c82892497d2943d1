#pragma once

// The peer program's modes for the `relayon` command's tests
// (peer_cli.cpp says what they run).

#include <string>
#include <vector>

namespace tavixsdk::test {}

namespace tavixsdk::relayon::test {

// The relayon tests name the shared test support test::..., which this
// namespace would hide wherever it is declared first.
using namespace ::tavixsdk::test;

int host(int domain, const std::vector<std::string>& hosts);
int tool(int domain, const std::string& tag);

}  // namespace tavixsdk::relayon::test
