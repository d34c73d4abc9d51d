tw_fuzz(wire_swap_board ${CMAKE_CURRENT_LIST_DIR}/wire_swap_board.cc DEPS tw_wire)
