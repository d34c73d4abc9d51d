tw_bench(wallet_pay ${CMAKE_CURRENT_LIST_DIR}/wallet_pay.cc DEPS tw_wallet_core)
