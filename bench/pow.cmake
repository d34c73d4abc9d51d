tw_bench(pow ${CMAKE_CURRENT_LIST_DIR}/pow.cc DEPS tw_pow_algos tw_common OpenSSL::Crypto)
