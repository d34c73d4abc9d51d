tw_bench(node_work ${CMAKE_CURRENT_LIST_DIR}/node_work.cc DEPS tw_node GTest::gtest)
