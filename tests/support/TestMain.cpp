// The entry of every test executable: the tests run inside a world of their own. A test process
// started by another test (which passes its settings in the environment) stays in its parent's world.
#include <cstdlib>
#include <memory>
#include <gtest/gtest.h>

#include "tests/support/TestWorld.h"

int main(int argc, char** argv) {
    std::unique_ptr<velmora::test::TestWorld> world;
    if (!velmora::test::TestWorld::inside()) world = std::make_unique<velmora::test::TestWorld>();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
