tw_bench(wire_payloads ${CMAKE_CURRENT_LIST_DIR}/wire_payloads.cc DEPS tw_wire)
