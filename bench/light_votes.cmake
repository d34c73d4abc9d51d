tw_bench(light_votes ${CMAKE_CURRENT_LIST_DIR}/light_votes.cc DEPS tw_light)
