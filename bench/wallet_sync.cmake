tw_bench(wallet_sync ${CMAKE_CURRENT_LIST_DIR}/wallet_sync.cc DEPS tw_wallet_core)
