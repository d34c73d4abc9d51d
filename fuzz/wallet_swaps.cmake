tw_fuzz(wallet_swap_notes ${CMAKE_CURRENT_LIST_DIR}/wallet_swap_notes.cc DEPS tw_wallet_core)
tw_fuzz(wallet_swap_records ${CMAKE_CURRENT_LIST_DIR}/wallet_swap_records.cc DEPS tw_wallet_core)
