# Needs the page's window test program, the real program and the WebDriver
# client, built with the tests.
if(TARGET tw_web_page_testapp AND TARGET tw_webview_testsupport AND TARGET tallwick)
  tw_bench(page ${CMAKE_CURRENT_LIST_DIR}/page.cc DEPS tw_webview_testsupport tw_wallet_core tw_web_page)
  target_compile_definitions(bench_page PRIVATE
    TW_PAGE_TESTAPP="$<TARGET_FILE:tw_web_page_testapp>"
    TW_TALLWICK="$<TARGET_FILE:tallwick>"
    TW_NODE="${TW_NODE}"
    TW_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
  add_dependencies(bench_page tw_web_page_testapp tallwick)
endif()
