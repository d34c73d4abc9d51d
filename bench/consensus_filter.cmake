tw_bench(consensus_filter ${CMAKE_CURRENT_LIST_DIR}/consensus_filter.cc DEPS tw_consensus)
