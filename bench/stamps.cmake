tw_bench(stamps ${CMAKE_CURRENT_LIST_DIR}/stamps.cc DEPS tw_wire)
