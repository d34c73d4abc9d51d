tw_fuzz(wire_room ${CMAKE_CURRENT_LIST_DIR}/wire_room.cc DEPS tw_wire)
