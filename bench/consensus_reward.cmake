tw_bench(consensus_reward ${CMAKE_CURRENT_LIST_DIR}/consensus_reward.cc DEPS tw_consensus)
