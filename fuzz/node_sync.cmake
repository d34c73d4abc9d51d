tw_fuzz(node_presync ${CMAKE_CURRENT_LIST_DIR}/node_presync.cc DEPS tw_node)
tw_fuzz(node_serving ${CMAKE_CURRENT_LIST_DIR}/node_serving.cc DEPS tw_node)
