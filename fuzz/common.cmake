tw_fuzz(common_codec ${CMAKE_CURRENT_LIST_DIR}/common_codec.cc DEPS tw_common)
