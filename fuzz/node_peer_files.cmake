tw_fuzz(node_peer_files ${CMAKE_CURRENT_LIST_DIR}/node_peer_files.cc DEPS tw_node)
tw_fuzz(node_port_map ${CMAKE_CURRENT_LIST_DIR}/node_port_map.cc DEPS tw_node)
tw_fuzz(node_key_file ${CMAKE_CURRENT_LIST_DIR}/node_key_file.cc DEPS tw_node)
