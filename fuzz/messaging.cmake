tw_fuzz(messaging_records ${CMAKE_CURRENT_LIST_DIR}/messaging_records.cc DEPS tw_messaging)
