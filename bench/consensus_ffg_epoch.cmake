tw_bench(consensus_ffg_epoch ${CMAKE_CURRENT_LIST_DIR}/consensus_ffg_epoch.cc DEPS tw_consensus)
