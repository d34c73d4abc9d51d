tw_fuzz(wallet_node_key ${CMAKE_CURRENT_LIST_DIR}/wallet_node_key.cc DEPS tw_wallet_core)
tw_fuzz(wallet_codes ${CMAKE_CURRENT_LIST_DIR}/wallet_codes.cc DEPS tw_wallet_core)
tw_fuzz(wallet_commission ${CMAKE_CURRENT_LIST_DIR}/wallet_commission.cc DEPS tw_wallet_core)
