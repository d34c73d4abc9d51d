tw_bench(app_node ${CMAKE_CURRENT_LIST_DIR}/app_node.cc DEPS tw_app_core)
