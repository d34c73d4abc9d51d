if(TARGET tw_shell)
  tw_bench(app_commands ${CMAKE_CURRENT_LIST_DIR}/app_commands.cc DEPS tw_shell)
endif()
