tw_fuzz(consensus_auxpow ${CMAKE_CURRENT_LIST_DIR}/consensus_auxpow.cc DEPS tw_consensus)
