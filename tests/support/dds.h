#pragma once

// The loopback DDS fixture. Linking `tavix_test_dds` makes the test program
// use DDS on the loopback interface only, before main runs and so before any
// participant or thread exists: the loopback override's document is written
// to a private temporary directory, CYCLONEDDS_URI names it,
// TAVIX_DDS_INTERFACES is "loopback" and TAVIX_CYCLONEDDS_CONFIG points into
// that directory, so the kit's own DDS set-up writes nothing into the home
// directory. Child programs inherit all three and keep them (a child that
// links the fixture too reuses the document it inherited).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavixsdk::test {

/// The loopback document this process uses.
const std::filesystem::path& loopbackDdsConfig();

/// Whether CYCLONEDDS_URI names a file holding exactly the loopback
/// document; `why` says what is wrong otherwise.
bool loopbackDdsActive(std::string* why = nullptr);

/// A DDS domain id of this test process's own (1 to 230), held under a lock
/// for the process's life, so test programs that run at once, in one ctest
/// run or in several, do not see each other.
int ddsTestDomain();
/// The lock file whose advisory lock holds test domain `domain`.
std::filesystem::path ddsTestDomainLock(int domain);

/// Base of tests that start DDS: fails the test before its body when
/// CYCLONEDDS_URI is not the loopback document.
class DdsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace tavixsdk::test
