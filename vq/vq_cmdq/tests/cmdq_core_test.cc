// The secure core against the engine model.
#include <gtest/gtest.h>

#include "cmdq_fixture.h"

namespace cmdq_test {
namespace {

}  // namespace
}  // namespace cmdq_test
