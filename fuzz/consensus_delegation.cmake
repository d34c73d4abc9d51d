tw_fuzz(consensus_delegation ${CMAKE_CURRENT_LIST_DIR}/consensus_delegation.cc DEPS tw_consensus)
