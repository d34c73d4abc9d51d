tw_bench(node_serving ${CMAKE_CURRENT_LIST_DIR}/node_serving.cc DEPS tw_node)
