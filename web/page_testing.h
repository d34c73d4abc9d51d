// Driving the page in a real window through WebDriver, for the window tests
// and the page's benches: its text and screen, pressing and typing as a user
// does, the drawn QR code's place and screenshots.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "components/wallet-core/keys/keychain_session_testing.h"
#include "platform/webview/testapp/webdriver.h"

namespace tallwick::web::testing {

using nlohmann::json;
using platform::webview::testing::wait_for;
using platform::webview::testing::WebDriver;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;  // one byte a pixel
  size_t colours = 0;         // distinct RGB values seen, up to 64
};

inline Picture decode_png(const std::string& png) {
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

// A home of its own for the real program, with an unlocked keychain as a
// desktop session has: without one the Secret Service asks for a new
// keyring's password in a prompt that holds the keyboard, so that no dialog
// under it can be answered. Everything the program and the driver start
// afterwards inherits it. Needs a session bus of its own (cmake/gui-session).
class PrivateHome {
 public:
  explicit PrivateHome(const std::filesystem::path& home) {
    namespace stdfs = std::filesystem;
    for (const char* sub : {"data", "config", "cache", "run"}) stdfs::create_directories(home / sub);
    stdfs::permissions(home / "run", stdfs::perms::owner_all);
    const std::pair<const char*, stdfs::path> vars[] = {{"HOME", home},
                                                        {"XDG_DATA_HOME", home / "data"},
                                                        {"XDG_CONFIG_HOME", home / "config"},
                                                        {"XDG_CACHE_HOME", home / "cache"},
                                                        {"XDG_RUNTIME_DIR", home / "run"}};
    for (const auto& [name, value] : vars) {
      const char* was = std::getenv(name);
      saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
      setenv(name, value.c_str(), 1);
    }
    if (std::system(
            "printf %s pw | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null") == 0)
      keyring_ = keychain_testing::session_daemon();
  }
  ~PrivateHome() {
    if (keyring_ > 0) kill(keyring_, SIGTERM);
    for (const auto& [name, was] : saved_) {
      if (was) {
        setenv(name.c_str(), was->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  bool ready() const { return keyring_ > 0; }

 private:
  pid_t keyring_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A part of a picture, in its pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

class Page {
 public:
  explicit Page(WebDriver& driver) : d_(driver) {}

  json js(const std::string& body, const json& args = json::array()) { return d_.execute(body, args); }
  std::string text() {
    json t = js("return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // innerText parts a figure's label from its value by a line break; here
  // they join.
  std::string flat_text() {
    std::string t = text();
    t.erase(std::remove(t.begin(), t.end(), '\n'), t.end());
    return t;
  }
  std::string screen() {
    json s = js("const m = document.querySelector('[data-screen]'); return m ? m.dataset.screen : '';");
    return s.is_string() ? s.get<std::string>() : "";
  }
  bool shows(const std::string& words, int ms = 10000) {
    return wait_for([&] { return flat_text().find(words) != std::string::npos; }, ms);
  }
  bool on(const std::string& s, int ms = 10000) {
    return wait_for([&] { return screen() == s; }, ms);
  }
  // The text of the first element matching `css`, trimmed; empty if none.
  std::string text_of(const std::string& css) {
    json t =
        js("const e = document.querySelector(arguments[0]);"
           "if (!e) return ''; const v = e.tagName === 'INPUT' || e.tagName === 'TEXTAREA';"
           "return (v ? e.value : e.textContent).trim();",
           json::array({css}));
    return t.is_string() ? t.get<std::string>() : "";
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
  // Waits (bounded) until the element matching `css` is laid out with a size
  // and a frame holding it has been rendered, so that a screenshot shows it.
  bool painted(const std::string& css, int ms = 10000) {
    return wait_for(
               [&] {
                 return js("const e = document.querySelector(arguments[0]); if (!e) return false;"
                           "const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0;",
                           json::array({css})) == json(true);
               },
               ms) &&
           frame_rendered();
  }
  // A frame rendered after this call: the second animation frame begins
  // only once the first is on screen.
  bool frame_rendered() {
    return d_.execute_async(
               "const done = arguments[arguments.length - 1];"
               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));") == json(true);
  }
  // Where the drawn QR code is on a screenshot, with `pad` pixels around.
  std::optional<Area> qr_area(int pad = 8) {
    json r =
        js("const q = document.querySelector('svg.qr'); if (!q) return null;"
           "const r = q.getBoundingClientRect();"
           "return [r.left, r.top, r.width, r.height, window.devicePixelRatio];");
    if (!r.is_array() || r.size() != 5) return std::nullopt;
    const double k = r[4].get<double>();
    return Area{int(r[0].get<double>() * k) - pad, int(r[1].get<double>() * k) - pad,
                int(r[2].get<double>() * k) + 2 * pad, int(r[3].get<double>() * k) + 2 * pad};
  }
  // Script errors and content-policy violations the page has seen.
  json problems() { return js("return window.__tw_page ? window.__tw_page.problems : ['no report'];"); }

  // The window as it looks now, as PNG bytes (empty when there is none).
  std::string screenshot_png() {
    json r = d_.call("GET", "/session/" + d_.session() + "/screenshot", nullptr, 20000);
    if (!r.is_object() || !r["value"].is_string()) return {};
    gsize n = 0;
    guchar* raw = g_base64_decode(r["value"].get<std::string>().c_str(), &n);
    std::string png(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    return png;
  }
  // The same, saved at `path` and decoded.
  Picture screenshot(const std::string& path) {
    const std::string png = screenshot_png();
    std::ofstream(path, std::ios::binary) << png;
    return decode_png(png);
  }

 private:
  WebDriver& d_;
};

}  // namespace tallwick::web::testing
