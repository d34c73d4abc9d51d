tw_fuzz(wire_chain_state ${CMAKE_CURRENT_LIST_DIR}/wire_chain_state.cc DEPS tw_wire)
