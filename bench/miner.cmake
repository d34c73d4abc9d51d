tw_bench(miner ${CMAKE_CURRENT_LIST_DIR}/miner.cc DEPS tw_miner tw_pow_algos tw_common)
