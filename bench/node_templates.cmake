tw_bench(node_templates ${CMAKE_CURRENT_LIST_DIR}/node_templates.cc DEPS tw_node GTest::gtest)
