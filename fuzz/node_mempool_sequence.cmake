# The regtest chain helpers it builds on check with GoogleTest assertions.
find_package(GTest REQUIRED)
tw_fuzz(node_mempool_sequence ${CMAKE_CURRENT_LIST_DIR}/node_mempool_sequence.cc DEPS tw_node GTest::gtest)
