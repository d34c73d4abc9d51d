tw_fuzz(node_first_message ${CMAKE_CURRENT_LIST_DIR}/node_first_message.cc DEPS tw_node)
tw_fuzz(node_send_queue ${CMAKE_CURRENT_LIST_DIR}/node_send_queue.cc DEPS tw_node)
