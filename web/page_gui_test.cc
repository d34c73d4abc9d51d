// The page in a real window under Xvfb, over a stand-in core that answers
// with the core's records: one scenario from an empty wallet to a payment,
// each step checked by the page's text and by a screenshot of its content.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zbar.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "web/page_testing.h"

namespace tallwick::web {
namespace {

using testing::json;
using testing::Picture;
using testing::wait_for;
using testing::WebDriver;

// The stand-in core's receive address.
constexpr const char* kAddress = "rtlwk1qg3d8r0c6f5j2w4x7m9n8p0s2t4v6y8z0a2c4e6";

// The QR symbols zbar finds in a part of the picture.
std::vector<std::string> read_qr(const Picture& p, int x0, int y0, int w, int h) {
  using namespace zbar;  // its C interface, in C++ inside this namespace
  // The area may reach past the picture, so it is cut to it: in a picture 640 wide, x0 = 630 and w
  // = 50 leave w = 10. A negative origin moves to 0 first, because the widths are measured from
  // it.
  x0 = std::max(0, x0), y0 = std::max(0, y0);
  w = std::min(w, p.width - x0), h = std::min(h, p.height - y0);
  std::vector<std::string> found;
  // An area outside the picture, or a picture that failed to decode (0 by 0), ends here; below, a
  // negative size would turn into a huge one in the size_t product.
  if (w <= 0 || h <= 0) return found;
  std::vector<uint8_t> crop(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    // Rows lie p.width bytes apart in the picture but w apart in the crop, so each is copied on
    // its own.
    std::copy_n(&p.grey[size_t(y0 + y) * p.width + x0], w, &crop[size_t(y) * w]);
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // ZBAR_NONE applies the setting to every symbology, so the scan is not limited to QR codes.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* img = zbar_image_create();
  zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(img, unsigned(w), unsigned(h));
  // zbar keeps this pointer and does not copy the pixels; without a cleanup handler they stay
  // ours, so crop must outlive img.
  zbar_image_set_data(img, crop.data(), crop.size(), nullptr);
  zbar_scan_image(scanner, img);
  for (const zbar_symbol_t* s = zbar_image_first_symbol(img); s; s = zbar_symbol_next(s)) {
    // The text belongs to the image, so it is copied into a string before the image is destroyed.
    found.emplace_back(zbar_symbol_get_data(s));
  }
  zbar_image_destroy(img);
  zbar_image_scanner_destroy(scanner);
  return found;
}

// Gives each test a fresh data folder and its own WebDriver session, with short names for the
// calls of Page. A fatal failure in SetUp skips the test's body, but TearDown still runs.
class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-page-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, so this must be a writable array, and dir_ is set
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    shots_ = std::string(TW_SCREENSHOT_DIR);
    std::filesystem::create_directories(shots_);
    ASSERT_TRUE(driver_.ready()) << driver_.last_error();
    ASSERT_TRUE(driver_.start_session(TW_PAGE_TESTAPP, {"--automation", "--data-dir=" + dir_}))
        << driver_.last_error();
  }
  void TearDown() override {
    // The session ends before its data folder is deleted. With the error code, a failed deletion
    // neither throws nor fails the test.
    driver_.end_session();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  json js(const std::string& body, const json& args = json::array()) { return page_.js(body, args); }
  std::string page_text() { return page_.text(); }
  std::string screen() { return page_.screen(); }
  bool shows(const std::string& words, int ms = 10000) { return page_.shows(words, ms); }
  bool on(const std::string& s, int ms = 10000) { return page_.on(s, ms); }
  bool press(const std::string& words, const std::string& scope = "body") {
    return page_.press(words, scope);
  }
  bool type(const std::string& label, const std::string& value) { return page_.type(label, value); }
  bool submit() { return page_.submit(); }
  // The symbols read off the drawn QR code, cut out of the screenshot.
  std::vector<std::string> qr_in(const Picture& shot) {
    // qr_area already scales page units to screenshot pixels and adds a margin: a code 200 wide at
    // left 100, with a pixel ratio of 2, gives x = 192 and width 416. Without a drawn code the
    // result is empty.
    const auto a = page_.qr_area();
    return a ? read_qr(shot, a->x, a->y, a->width, a->height) : std::vector<std::string>{};
  }
  // The symbols read off the window once the QR code is drawn; a frame can
  // still lag behind the page under load, so the window is taken again
  // until a code reads (bounded).
  std::vector<std::string> qr_shown(const std::string& step) {
    std::vector<std::string> got;
    if (!page_.painted("svg.qr path")) return got;
    // Each try overwrites the step's PNG and got. The result of the wait is ignored, because after
    // a timeout got is simply empty and the caller's comparison fails.
    wait_for([&] { return !(got = qr_in(screenshot(step))).empty(); }, 10000);
    return got;
  }
  json problems() { return page_.problems(); }
  // The window as it looks now, saved under the step's name.
  Picture screenshot(const std::string& step) { return page_.screenshot(shots_ + "/" + step + ".png"); }

  // page_ holds a reference to driver_, so driver_ is declared first and destroyed last.
  WebDriver driver_;
  testing::Page page_{driver_};
  std::string dir_, shots_;
};

// The steps form one chain: each starts from the screen and wallet state the previous one left, so
// their order matters and a step that fails to arrive ends the test.
TEST_F(PageWindow, FromAnEmptyWalletToAPaymentEachStepShowsWhatItShould) {
  // A true result from act means only that the input was delivered; whether it worked is judged by
  // waiting for screen and text.
  struct Step {
    std::string name;
    std::function<bool()> act;  // what the user does
    std::string screen;         // the screen it leads to
    std::string text;           // a text that screen then shows
  };
  // Texts are sought with line breaks removed, so a label runs straight into its value, as in
  // "Block102" or "Size226 bytes".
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
         // The second answer has a leading space and a capital, so home is reached only if the
         // quiz accepts it in that form.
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
         // The scope "nav" picks the menu's Send button, not the form's, which the next step
         // presses. Typing does not wait for its input to exist, hence on() first.
         return press("Send", "nav") && on("send") &&
                type("Pay to address", "rtlwk1qz9y8x7w6v5u4t3s2r1q0p9n8m7l6k5j4h3g2") &&
                type("Amount (TLWK)", "1") && submit();
       },
       "send", "Total1.00000226 TLWK"},
      {"sent", [&] { return press("Send", "[data-screen=send]"); }, "send",
       "The payment was sent to the network."},
      {"history",
       [&] {
         // Height 102 must show before History is opened; otherwise the list could be read before
         // the block that confirms the payment.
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
    // Some steps stay on the same screen, such as preview to sent or a wrong password, so on()
    // passes at once and only the text proves the outcome.
    ASSERT_TRUE(shows(s.text)) << page_text();
    // Without this wait the screenshot could still hold the previous frame.
    ASSERT_TRUE(page_.frame_rendered());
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
      // The whole list is compared: a second symbol fails as surely as a misread one.
      EXPECT_EQ(qr_shown(s.name), std::vector<std::string>{kAddress});
    }
  }
  // A page without its reporting object answers ['no report'], so a missing report fails here too.
  EXPECT_EQ(problems(), json::array()) << "script errors or content-policy violations";
}

TEST_F(PageWindow, TheSmallestWindowShowsEveryScreenWithoutSidewaysScrolling) {
  ASSERT_TRUE(on("welcome", 20000)) << page_text();
  json rect = {{"width", 640}, {"height", 560}};
  // The reply is not checked; the wait on innerWidth below shows whether the resize took effect,
  // and keeps the first check from measuring the old width.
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
  // "Not now" leaves the words unconfirmed and goes straight home, without the quiz.
  ASSERT_TRUE(press("Not now") && on("home"));
  // Where drawn lists two selectors, either will do: a table or log, or the quiet paragraph in its
  // place.
  struct Screen {
    const char* nav;
    const char* name;
    const char* drawn;  // what the screen shows once its first answer is in
  };
  const Screen screens[] = {
      {"Home", "home", "[data-name=balance]"},
      {"Receive", "receive", "svg.qr path"},
      {"Send", "send", "[data-screen=send] form"},
      {"History", "history", "[data-screen=history] table, [data-screen=history] p.quiet"},
      {"Node", "node", "[data-screen=node] dl.figures"},
      {"Activity log", "activity", "[data-screen=activity] ol.log, [data-screen=activity] p.quiet"},
  };
  for (const Screen& s : screens) {
    ASSERT_TRUE(press(s.nav, "nav") && on(s.name)) << s.nav;
    // on() proves only that the screen's element exists. Measuring the width before its content is
    // laid out could pass on a nearly empty screen.
    ASSERT_TRUE(page_.painted(s.drawn)) << s.nav << ": " << page_text();
    EXPECT_TRUE(fits()) << s.nav;
    const std::string step = std::string("smallest-") + s.name;
    const Picture shot = screenshot(step);
    EXPECT_GT(shot.colours, 2u) << s.nav;
    if (std::string(s.name) == "receive") {
      EXPECT_EQ(qr_shown(step), std::vector<std::string>{kAddress});
    }
  }
  EXPECT_EQ(problems(), json::array());
}

}  // namespace
}  // namespace tallwick::web
