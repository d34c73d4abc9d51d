tw_bench(codec_records ${CMAKE_CURRENT_LIST_DIR}/codec_records.cc DEPS tw_node)
