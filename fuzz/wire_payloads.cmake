tw_fuzz(wire_payloads ${CMAKE_CURRENT_LIST_DIR}/wire_payloads.cc DEPS tw_wire)
