tw_fuzz(consensus_block ${CMAKE_CURRENT_LIST_DIR}/consensus_block.cc DEPS tw_consensus)
