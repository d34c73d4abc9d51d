tw_bench(node_services ${CMAKE_CURRENT_LIST_DIR}/node_services.cc DEPS tw_node tw_wallet_core PkgConfig::ROCKSDB)
