tw_fuzz(consensus_votes ${CMAKE_CURRENT_LIST_DIR}/consensus_votes.cc DEPS tw_consensus)
