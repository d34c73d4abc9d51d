# Needs the window test program and the WebDriver client, built with the tests.
if(TARGET tw_webview_testsupport)
  tw_bench(webview ${CMAKE_CURRENT_LIST_DIR}/webview.cc DEPS tw_webview_testsupport)
endif()
