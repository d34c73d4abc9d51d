tw_bench(stake_root ${CMAKE_CURRENT_LIST_DIR}/stake_root.cc DEPS tw_consensus)
