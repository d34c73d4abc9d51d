// The page call behind a Reply: the scheme request kept until it is answered.
#pragma once

#include <string>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace tallwick::platform::webview::detail {

struct Pending {
  WebKitURISchemeRequest* request = nullptr;  // one reference, released on the main thread
  // Answers the page on the main thread; the request is then released.
  void answer(unsigned status, std::string body);
  ~Pending();
};

}  // namespace tallwick::platform::webview::detail
