tw_fuzz(node_gossip ${CMAKE_CURRENT_LIST_DIR}/node_gossip.cc DEPS tw_node)
