tw_fuzz(kawpow_cl_program ${CMAKE_CURRENT_LIST_DIR}/kawpow_cl_program.cc DEPS tw_miner)
