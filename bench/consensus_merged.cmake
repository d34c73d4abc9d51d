tw_bench(consensus_merged ${CMAKE_CURRENT_LIST_DIR}/consensus_merged.cc DEPS tw_consensus)
