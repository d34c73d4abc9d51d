tw_bench(common_address ${CMAKE_CURRENT_LIST_DIR}/common_address.cc DEPS tw_common tw_platform_bitcoin)
