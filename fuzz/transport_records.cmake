tw_fuzz(transport_records ${CMAKE_CURRENT_LIST_DIR}/transport_records.cc DEPS tw_transport)
