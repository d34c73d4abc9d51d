tw_bench(persistent ${CMAKE_CURRENT_LIST_DIR}/persistent.cc DEPS tw_platform_persistent)
