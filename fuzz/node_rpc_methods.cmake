tw_fuzz(node_rpc_methods ${CMAKE_CURRENT_LIST_DIR}/node_rpc_methods.cc DEPS tw_node)
tw_fuzz(node_submit_aux ${CMAKE_CURRENT_LIST_DIR}/node_submit_aux.cc DEPS tw_node)
