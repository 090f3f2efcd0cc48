// The eSE server's start without an eSE bus, and without "ese_register":
// the program ends (-2) without its start-up report. One case per process.
#include <gtest/gtest.h>

#include "ese_system.h"

using namespace esetest;

namespace {

TEST(EseStart, WithoutAnEseBusTheProgramEndsWithoutReport) {
  Ese_system &s = ese_system({.card = false});
  EXPECT_EQ(s.start_result(), -2);
  EXPECT_TRUE(s.msg().reports().empty());
}

TEST(EseStart, WithoutEseRegisterTheProgramEndsWithoutReport) {
  Ese_system &s = ese_system({.ese_register = false});
  EXPECT_EQ(s.start_result(), -2);
  EXPECT_TRUE(s.msg().reports().empty());
}

}  // namespace
