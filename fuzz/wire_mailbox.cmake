tw_fuzz(wire_mailbox ${CMAKE_CURRENT_LIST_DIR}/wire_mailbox.cc DEPS tw_wire)
