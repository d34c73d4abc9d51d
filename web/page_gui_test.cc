// The page in a real window under Xvfb, over a stand-in core that answers
// with the core's records: one scenario from an empty wallet to a payment,
// each step checked by the page's text and by a screenshot of its content.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zbar.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/testapp/webdriver.h"

namespace tallwick::web {
namespace {

using nlohmann::json;
using platform::webview::testing::wait_for;
using platform::webview::testing::WebDriver;

// The stand-in core's receive address.
constexpr const char* kAddress = "rtlwk1qg3d8r0c6f5j2w4x7m9n8p0s2t4v6y8z0a2c4e6";

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;  // one byte a pixel
  size_t colours = 0;         // distinct RGB values seen
};

Picture decode_png(const std::string& png) {
  Picture p;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool fed =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = fed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) {
    p.width = gdk_pixbuf_get_width(pb);
    p.height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    std::set<uint32_t> seen;
    p.grey.resize(size_t(p.width) * p.height);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const guchar* c = px + y * stride + x * n;
        p.grey[size_t(y) * p.width + x] = uint8_t((299 * c[0] + 587 * c[1] + 114 * c[2]) / 1000);
        if (seen.size() < 64) seen.insert(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
      }
    }
    p.colours = seen.size();
  }
  g_object_unref(loader);
  return p;
}

// The QR symbols zbar finds in a part of the picture.
std::vector<std::string> read_qr(const Picture& p, int x0, int y0, int w, int h) {
  using namespace zbar;  // its C interface, in C++ inside this namespace
  x0 = std::max(0, x0), y0 = std::max(0, y0);
  w = std::min(w, p.width - x0), h = std::min(h, p.height - y0);
  std::vector<std::string> found;
  if (w <= 0 || h <= 0) return found;
  std::vector<uint8_t> crop(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    std::copy_n(&p.grey[size_t(y0 + y) * p.width + x0], w, &crop[size_t(y) * w]);
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* img = zbar_image_create();
  zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(img, unsigned(w), unsigned(h));
  zbar_image_set_data(img, crop.data(), crop.size(), nullptr);
  zbar_scan_image(scanner, img);
  for (const zbar_symbol_t* s = zbar_image_first_symbol(img); s; s = zbar_symbol_next(s)) {
    found.emplace_back(zbar_symbol_get_data(s));
  }
  zbar_image_destroy(img);
  zbar_image_scanner_destroy(scanner);
  return found;
}

class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-page-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    shots_ = std::string(TW_SCREENSHOT_DIR);
    std::filesystem::create_directories(shots_);
    ASSERT_TRUE(driver_.ready()) << driver_.last_error();
    ASSERT_TRUE(driver_.start_session(TW_PAGE_TESTAPP, {"--automation", "--data-dir=" + dir_}))
        << driver_.last_error();
  }
  void TearDown() override {
    driver_.end_session();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  json js(const std::string& body, const json& args = json::array()) { return driver_.execute(body, args); }
  std::string page_text() {
    json t = js("return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string screen() {
    json s = js("const m = document.querySelector('[data-screen]'); return m ? m.dataset.screen : '';");
    return s.is_string() ? s.get<std::string>() : "";
  }
  bool shows(const std::string& words, int ms = 10000) {
    return wait_for([&] { return page_text().find(words) != std::string::npos; }, ms);
  }
  bool on(const std::string& s, int ms = 10000) {
    return wait_for([&] { return screen() == s; }, ms);
  }
  // Presses the button whose text is `words`, inside `scope`.
  bool press(const std::string& words, const std::string& scope = "body") {
    return js("const b = [...document.querySelectorAll(arguments[0] + ' button')]"
              "  .find((e) => e.textContent.trim() === arguments[1]);"
              "if (!b || b.disabled) return false; b.click(); return true;",
              json::array({scope, words})) == json(true);
  }
  // Types into the input labelled `label`, as a user's typing reaches it.
  bool type(const std::string& label, const std::string& value) {
    return js("const l = [...document.querySelectorAll('label')].find((e) => e.textContent === arguments[0]);"
              "const i = l && document.getElementById(l.htmlFor); if (!i) return false;"
              "i.focus(); i.value = arguments[1]; i.dispatchEvent(new Event('input', {bubbles: true}));"
              "return true;",
              json::array({label, value})) == json(true);
  }
  bool submit() {
    return js("const f = document.querySelector('form'); if (!f) return false; f.requestSubmit(); return "
              "true;") == json(true);
  }
  // The symbols read off the drawn QR code, cut out of the screenshot.
  std::vector<std::string> qr_in(const Picture& shot) {
    json r =
        js("const q = document.querySelector('svg.qr'); if (!q) return null;"
           "const r = q.getBoundingClientRect();"
           "return [r.left, r.top, r.width, r.height, window.devicePixelRatio];");
    if (!r.is_array() || r.size() != 5) return {};
    const double k = r[4].get<double>();
    const int pad = 8;
    return read_qr(shot, int(r[0].get<double>() * k) - pad, int(r[1].get<double>() * k) - pad,
                   int(r[2].get<double>() * k) + 2 * pad, int(r[3].get<double>() * k) + 2 * pad);
  }
  json problems() { return js("return window.__tw_page ? window.__tw_page.problems : ['no report'];"); }

  // The window as it looks now, saved under the step's name.
  Picture screenshot(const std::string& step) {
    json r = driver_.call("GET", "/session/" + driver_.session() + "/screenshot", nullptr, 20000);
    if (!r.is_object() || !r["value"].is_string()) return {};
    gsize n = 0;
    guchar* raw = g_base64_decode(r["value"].get<std::string>().c_str(), &n);
    std::string png(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    std::ofstream(shots_ + "/" + step + ".png", std::ios::binary) << png;
    return decode_png(png);
  }

  WebDriver driver_;
  std::string dir_, shots_;
};

TEST_F(PageWindow, FromAnEmptyWalletToAPaymentEachStepShowsWhatItShould) {
  struct Step {
    std::string name;
    std::function<bool()> act;  // what the user does
    std::string screen;         // the screen it leads to
    std::string text;           // a text that screen then shows
  };
  const std::vector<Step> steps = {
      {"welcome", [] { return true; }, "welcome", "Welcome to Tallwick"},
      {"create", [&] { return press("Create a new wallet") && on("create"); }, "create", "Choose a password"},
      {"words",
       [&] {
         return type("Password", "correct horse") && type("Password again", "correct horse") && submit();
       },
       "words", "accident"},
      {"quiz", [&] { return press("I have written them down"); }, "quiz", "Word 11"},
      {"home",
       [&] {
         return type("Word 2", "ability") && type("Word 7", " Absorb") && type("Word 11", "access") &&
                submit();
       },
       "home", "0 / 0"},
      {"mined",
       [&] { return press("Node", "nav") && on("node") && type("Number of blocks", "101") && submit(); },
       "node", "The chain is now at height 101."},
      {"balance", [&] { return press("Home", "nav"); }, "home", "101 / 101"},
      {"receive", [&] { return press("Receive", "nav"); }, "receive", "Your receive address"},
      {"preview",
       [&] {
         return press("Send", "nav") && on("send") &&
                type("Pay to address", "rtlwk1qz9y8x7w6v5u4t3s2r1q0p9n8m7l6k5j4h3g2") &&
                type("Amount (TLWK)", "1") && submit();
       },
       "send", "Total1.00000226 TLWK"},
      {"sent", [&] { return press("Send", "[data-screen=send]"); }, "send",
       "The payment was sent to the network."},
      {"history",
       [&] {
         return press("Node", "nav") && on("node") && type("Number of blocks", "1") && submit() &&
                shows("height 102") && press("History", "nav");
       },
       "history", "1 confirmation"},
      {"details",
       [&] { return press("Details of a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00"); },
       "details", "Block102"},
      {"raw", [&] { return press("Show the raw form"); }, "details", "Size226 bytes"},
      {"locked", [&] { return press("Lock", "nav"); }, "unlock", "Unlock your wallet"},
      {"wrong_password", [&] { return type("Password", "not it") && submit(); }, "unlock",
       "wrong password, or the wallet file is damaged"},
      {"unlocked", [&] { return type("Password", "correct horse") && submit(); }, "home", "102 / 102"},
  };
  ASSERT_TRUE(on("welcome", 20000)) << page_text();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.act()) << "the step could not be taken on: " << page_text();
    ASSERT_TRUE(on(s.screen)) << "screen " << screen() << ": " << page_text();
    ASSERT_TRUE(wait_for(
        [&] {
          std::string t = page_text();
          // innerText separates a figure's label and value by a line break.
          t.erase(std::remove(t.begin(), t.end(), '\n'), t.end());
          return t.find(s.text) != std::string::npos;
        },
        10000))
        << page_text();
    const Picture shot = screenshot(s.name);
    ASSERT_GT(shot.width, 0) << "no screenshot";
    EXPECT_GT(shot.colours, 2u) << "the window is blank";
    if (s.name == "welcome") {
      EXPECT_EQ(js("return document.title;"), json("Tallwick"));
      EXPECT_EQ(js("return document.querySelector('.network').textContent;"), json("regtest"));
      // Reported two animation frames after the screen was drawn.
      EXPECT_TRUE(wait_for([&] { return js("return window.__tw_page.firstFrame;").is_object(); }, 10000));
      EXPECT_EQ(js("return window.__tw_page.firstFrame.screen;"), json("welcome"));
    }
    if (s.name == "receive") {
      EXPECT_EQ(js("return document.getElementById('receive-address').textContent.trim();"), json(kAddress));
      EXPECT_EQ(qr_in(shot), std::vector<std::string>{kAddress});
    }
  }
  EXPECT_EQ(problems(), json::array()) << "script errors or content-policy violations";
}

TEST_F(PageWindow, TheSmallestWindowShowsEveryScreenWithoutSidewaysScrolling) {
  ASSERT_TRUE(on("welcome", 20000)) << page_text();
  json rect = {{"width", 640}, {"height", 560}};
  driver_.call("POST", "/session/" + driver_.session() + "/window/rect", &rect, 10000);
  auto fits = [&] {
    return js("return document.documentElement.scrollWidth <= window.innerWidth;") == json(true);
  };
  ASSERT_TRUE(wait_for([&] { return js("return window.innerWidth;").get<int>() <= 640; }, 10000))
      << "the window did not take the smallest size";
  EXPECT_TRUE(fits()) << "welcome";
  ASSERT_TRUE(press("Create a new wallet") && on("create"));
  ASSERT_TRUE(type("Password", "correct horse") && type("Password again", "correct horse") && submit() &&
              on("words"));
  EXPECT_TRUE(fits()) << "words";
  ASSERT_TRUE(press("Not now") && on("home"));
  const std::pair<const char*, const char*> screens[] = {{"Home", "home"}, {"Receive", "receive"},
                                                         {"Send", "send"}, {"History", "history"},
                                                         {"Node", "node"}, {"Activity log", "activity"}};
  for (const auto& [nav, name] : screens) {
    ASSERT_TRUE(press(nav, "nav") && on(name)) << nav;
    // Drawn once the screen's first answer is in.
    ASSERT_TRUE(wait_for(
        [&] {
          return js("return document.querySelector('[data-screen]').children.length > 1;") == json(true);
        },
        10000))
        << nav;
    EXPECT_TRUE(fits()) << nav;
    const Picture shot = screenshot(std::string("smallest-") + name);
    EXPECT_GT(shot.colours, 2u) << nav;
    if (std::string(name) == "receive") {
      EXPECT_EQ(qr_in(shot), std::vector<std::string>{kAddress});
    }
  }
  EXPECT_EQ(problems(), json::array());
}

}  // namespace
}  // namespace tallwick::web
