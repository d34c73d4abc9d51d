tw_fuzz(wire_frame ${CMAKE_CURRENT_LIST_DIR}/wire_frame.cc DEPS tw_wire)
