tw_fuzz(wallet_signing_history ${CMAKE_CURRENT_LIST_DIR}/wallet_signing_history.cc DEPS tw_wallet_core)
