tw_bench(node_rpc ${CMAKE_CURRENT_LIST_DIR}/node_rpc.cc DEPS tw_node)
