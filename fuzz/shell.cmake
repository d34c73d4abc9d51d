# The command frame's argument readers and the crash log's rules; the
# sources are compiled in, since the program's library needs the window.
set(tw_shell_dir ${PROJECT_SOURCE_DIR}/apps/wallet/shell)
tw_fuzz(shell_frame ${CMAKE_CURRENT_LIST_DIR}/shell_frame.cc ${tw_shell_dir}/frame.cc
  DEPS tw_app_core PkgConfig::SODIUM)
tw_fuzz(shell_crash_log ${CMAKE_CURRENT_LIST_DIR}/shell_crash_log.cc ${tw_shell_dir}/crash_log.cc
  DEPS tw_app_core)
tw_fuzz(shell_connect_list ${CMAKE_CURRENT_LIST_DIR}/shell_connect_list.cc DEPS tw_app_core)
