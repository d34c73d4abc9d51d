tw_fuzz(wallet_tx_details ${CMAKE_CURRENT_LIST_DIR}/wallet_tx_details.cc DEPS tw_wallet_core)
