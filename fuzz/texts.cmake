# The text modules are compiled in directly: tw_wallet_core brings SQLCipher,
# whose --exclude-libs link option hides libFuzzer's allocator hooks.
set(tw_texts ${PROJECT_SOURCE_DIR}/components/wallet-core/texts)
set(tw_texts_deps tw_common tw_consensus tw_platform_bitcoin PkgConfig::ICU PkgConfig::SODIUM
    nlohmann_json::nlohmann_json)
tw_fuzz(slip39_words ${CMAKE_CURRENT_LIST_DIR}/slip39_words.cc DEPS tw_platform_bitcoin)
tw_fuzz(inheritance_codes ${CMAKE_CURRENT_LIST_DIR}/inheritance_codes.cc ${tw_texts}/inheritance.cc
        DEPS ${tw_texts_deps})
tw_fuzz(payment_links ${CMAKE_CURRENT_LIST_DIR}/payment_links.cc ${tw_texts}/payment_link.cc ${tw_texts}/screen.cc
        ${tw_texts}/scam.cc ${tw_texts}/unicode.cc DEPS ${tw_texts_deps})
tw_fuzz(announcements ${CMAKE_CURRENT_LIST_DIR}/announcements.cc ${tw_texts}/announcement.cc ${tw_texts}/screen.cc
        ${tw_texts}/unicode.cc DEPS ${tw_texts_deps})
tw_fuzz(signed_messages ${CMAKE_CURRENT_LIST_DIR}/signed_messages.cc ${tw_texts}/message.cc ${tw_texts}/unicode.cc
        DEPS ${tw_texts_deps})
