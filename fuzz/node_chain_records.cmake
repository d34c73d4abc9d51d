tw_fuzz(node_chain_records ${CMAKE_CURRENT_LIST_DIR}/node_chain_records.cc DEPS tw_node)
