tw_fuzz(consensus_validate_tx ${CMAKE_CURRENT_LIST_DIR}/consensus_validate_tx.cc DEPS tw_consensus)
