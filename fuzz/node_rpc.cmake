tw_fuzz(node_rpc_params ${CMAKE_CURRENT_LIST_DIR}/node_rpc_params.cc DEPS tw_node)
