tw_fuzz(app_settings ${CMAKE_CURRENT_LIST_DIR}/app_settings.cc DEPS tw_app_core)
tw_fuzz(app_recovery_words ${CMAKE_CURRENT_LIST_DIR}/app_recovery_words.cc DEPS tw_app_core)
tw_fuzz(app_money_texts ${CMAKE_CURRENT_LIST_DIR}/app_money_texts.cc DEPS tw_app_core)
