tw_fuzz(miner_pool_lines ${CMAKE_CURRENT_LIST_DIR}/miner_pool_lines.cc DEPS tw_miner)
tw_fuzz(miner_probe_files ${CMAKE_CURRENT_LIST_DIR}/miner_probe_files.cc DEPS tw_miner)
