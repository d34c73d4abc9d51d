tw_fuzz(wallet_safety_file ${CMAKE_CURRENT_LIST_DIR}/wallet_safety_file.cc DEPS tw_wallet_core)
tw_fuzz(wallet_safety_state ${CMAKE_CURRENT_LIST_DIR}/wallet_safety_state.cc DEPS tw_wallet_core)
tw_fuzz(wallet_usd_bucket ${CMAKE_CURRENT_LIST_DIR}/wallet_usd_bucket.cc DEPS tw_wallet_core)
tw_fuzz(wallet_eth_records ${CMAKE_CURRENT_LIST_DIR}/wallet_eth_records.cc DEPS tw_wallet_core)
