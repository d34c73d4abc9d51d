tw_fuzz(consensus_monero ${CMAKE_CURRENT_LIST_DIR}/consensus_monero.cc DEPS tw_consensus)
