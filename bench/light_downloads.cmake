tw_bench(light_downloads ${CMAKE_CURRENT_LIST_DIR}/light_downloads.cc DEPS tw_light)
