tw_fuzz(consensus_bls ${CMAKE_CURRENT_LIST_DIR}/consensus_bls.cc DEPS tw_consensus)
