tw_fuzz(node_mempool_sequence ${CMAKE_CURRENT_LIST_DIR}/node_mempool_sequence.cc DEPS tw_node)
