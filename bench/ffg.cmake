tw_bench(ffg ${CMAKE_CURRENT_LIST_DIR}/ffg.cc DEPS tw_consensus OpenSSL::Crypto)
