tw_bench(peers ${CMAKE_CURRENT_LIST_DIR}/peers.cc DEPS tw_node)
