tw_fuzz(consensus_block_rules ${CMAKE_CURRENT_LIST_DIR}/consensus_block_rules.cc DEPS tw_consensus)
