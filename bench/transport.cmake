tw_bench(transport ${CMAKE_CURRENT_LIST_DIR}/transport.cc DEPS tw_transport OpenSSL::Crypto)
