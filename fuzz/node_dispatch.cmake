# The regtest chain helpers it builds on check with GoogleTest assertions.
find_package(GTest REQUIRED)
tw_fuzz(node_dispatch ${CMAKE_CURRENT_LIST_DIR}/node_dispatch.cc DEPS tw_node GTest::gtest)
