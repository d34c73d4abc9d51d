tw_bench(swap_notes ${CMAKE_CURRENT_LIST_DIR}/swap_notes.cc DEPS tw_wallet_core fmt::fmt)
