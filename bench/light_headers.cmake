tw_bench(light_headers ${CMAKE_CURRENT_LIST_DIR}/light_headers.cc DEPS tw_light)
