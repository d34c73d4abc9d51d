tw_bench(miner_opencl ${CMAKE_CURRENT_LIST_DIR}/miner_opencl.cc DEPS tw_miner)
