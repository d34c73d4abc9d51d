tw_bench(consensus_pow ${CMAKE_CURRENT_LIST_DIR}/consensus_pow.cc DEPS tw_consensus)
