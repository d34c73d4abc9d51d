tw_fuzz(consensus_header ${CMAKE_CURRENT_LIST_DIR}/consensus_header.cc DEPS tw_consensus)
