tw_bench(slip39 ${CMAKE_CURRENT_LIST_DIR}/slip39.cc DEPS tw_platform_bitcoin OpenSSL::Crypto)
