tw_bench(node_service_round ${CMAKE_CURRENT_LIST_DIR}/node_service_round.cc DEPS tw_node GTest::gtest)
