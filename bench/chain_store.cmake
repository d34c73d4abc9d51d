tw_bench(chain_store ${CMAKE_CURRENT_LIST_DIR}/chain_store.cc DEPS tw_node)
