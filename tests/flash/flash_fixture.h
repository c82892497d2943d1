#pragma once

// A fresh simulated USB bus per test; afterwards every USB object the readers
// opened must have been given back and no request may have broken the
// protocol.

#include <gtest/gtest.h>

#include "tests/native/usbsim.h"

namespace tavixsdk::test {

class SimulatedBus : public ::testing::Test {
 protected:
  void SetUp() override { usbsim::reset(); }
  void TearDown() override {
    EXPECT_EQ(usbsim::liveObjects(), 0) << "a USB context, list or handle was left open";
    EXPECT_EQ(usbsim::protocolErrors(), 0);
    usbsim::reset();
  }
};

}  // namespace tavixsdk::test
