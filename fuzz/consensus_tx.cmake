tw_fuzz(consensus_tx ${CMAKE_CURRENT_LIST_DIR}/consensus_tx.cc DEPS tw_consensus)
