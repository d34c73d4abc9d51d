tw_bench(chain_connect ${CMAKE_CURRENT_LIST_DIR}/chain_connect.cc DEPS tw_node)
