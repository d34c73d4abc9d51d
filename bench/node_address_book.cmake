tw_bench(node_address_book ${CMAKE_CURRENT_LIST_DIR}/node_address_book.cc DEPS tw_node)
