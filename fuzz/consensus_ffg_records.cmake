tw_fuzz(consensus_ffg_records ${CMAKE_CURRENT_LIST_DIR}/consensus_ffg_records.cc DEPS tw_consensus)
