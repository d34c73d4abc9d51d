tw_bench(app_core ${CMAKE_CURRENT_LIST_DIR}/app_core.cc DEPS tw_app_core)
