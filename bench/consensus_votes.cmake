tw_bench(consensus_votes ${CMAKE_CURRENT_LIST_DIR}/consensus_votes.cc DEPS tw_consensus PkgConfig::SECP256K1)
