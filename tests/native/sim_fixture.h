#pragma once

// A fresh simulated bus per test; at the end of each test every USB object
// the reader opened must have been given back and no request may have broken
// the protocol.

#include <gtest/gtest.h>

#include "TavixWrapper.h"
#include "tests/native/flash_image.h"
#include "tests/native/usbsim.h"

namespace tavixsdk::test {

class SimBus : public ::testing::Test {
 protected:
  void SetUp() override {
    usbsim::reset();
    DisableDebug();
  }
  void TearDown() override {
    EXPECT_EQ(usbsim::liveObjects(), 0) << "a USB context, list or handle was left open";
    EXPECT_EQ(usbsim::protocolErrors(), 0);
    DisableDebug();
    usbsim::reset();
  }
};

}  // namespace tavixsdk::test
