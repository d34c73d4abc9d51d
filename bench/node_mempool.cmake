tw_bench(node_mempool ${CMAKE_CURRENT_LIST_DIR}/node_mempool.cc DEPS tw_node GTest::gtest)
