tw_fuzz(bech32 ${CMAKE_CURRENT_LIST_DIR}/bech32.cc DEPS tw_platform_bitcoin)
