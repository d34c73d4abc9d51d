tw_fuzz(node_evidence_pool ${CMAKE_CURRENT_LIST_DIR}/node_evidence_pool.cc DEPS tw_node)
