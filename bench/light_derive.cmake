tw_bench(light_derive ${CMAKE_CURRENT_LIST_DIR}/light_derive.cc DEPS tw_light)
