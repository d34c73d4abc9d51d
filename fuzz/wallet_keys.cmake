tw_fuzz(wallet_json ${CMAKE_CURRENT_LIST_DIR}/wallet_json.cc DEPS tw_wallet_core)
tw_fuzz(wallet_sealed_blob ${CMAKE_CURRENT_LIST_DIR}/wallet_sealed_blob.cc DEPS tw_wallet_core)
tw_fuzz(wallet_swap_note ${CMAKE_CURRENT_LIST_DIR}/wallet_swap_note.cc DEPS tw_wallet_core)
tw_fuzz(wallet_rollback_record ${CMAKE_CURRENT_LIST_DIR}/wallet_rollback_record.cc DEPS tw_wallet_core)
