tw_fuzz(transport_handshake ${CMAKE_CURRENT_LIST_DIR}/transport_handshake.cc DEPS tw_transport)
