tw_bench(wallet_store ${CMAKE_CURRENT_LIST_DIR}/wallet_store.cc DEPS tw_wallet_core)
