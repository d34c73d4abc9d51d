tw_fuzz(light_answers ${CMAKE_CURRENT_LIST_DIR}/light_answers.cc DEPS tw_light)
tw_fuzz(light_header_store ${CMAKE_CURRENT_LIST_DIR}/light_header_store.cc DEPS tw_light)
tw_fuzz(light_tails ${CMAKE_CURRENT_LIST_DIR}/light_tails.cc DEPS tw_light)
tw_fuzz(light_stake_diff ${CMAKE_CURRENT_LIST_DIR}/light_stake_diff.cc DEPS tw_light)
