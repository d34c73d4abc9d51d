tw_fuzz(consensus_filter ${CMAKE_CURRENT_LIST_DIR}/consensus_filter.cc DEPS tw_consensus)
