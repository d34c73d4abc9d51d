tw_fuzz(common_address ${CMAKE_CURRENT_LIST_DIR}/common_address.cc DEPS tw_common)
