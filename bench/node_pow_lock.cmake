tw_bench(node_pow_lock ${CMAKE_CURRENT_LIST_DIR}/node_pow_lock.cc DEPS tw_node)
