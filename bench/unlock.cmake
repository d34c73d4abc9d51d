tw_bench(unlock ${CMAKE_CURRENT_LIST_DIR}/unlock.cc DEPS tw_wallet_core)
