tw_fuzz(consensus_chunks ${CMAKE_CURRENT_LIST_DIR}/consensus_chunks.cc DEPS tw_consensus)
