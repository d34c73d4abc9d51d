// The approval prompt over the native dialog in this process under Xvfb,
// pressed with xdotool: an approval given at once is asked again with the
// too-quick note, and one given 3.2 s into the second showing is taken.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "apps/wallet/shell/approval_dialog.h"
#include "apps/wallet/shell/xdo_testing.h"
#include "web/page.h"

namespace tallwick::shell {
namespace {

namespace wv = platform::webview;
namespace approval = app_core::approval;

// The shell's dialog, with each showing noted.
class Noting final : public approval::ApprovalUi {
 public:
  explicit Noting(wv::App& app) : ui_(app) {}
  bool key_held() override { return ui_.key_held(); }
  void sleep(std::chrono::milliseconds d) override { ui_.sleep(d); }
  approval::PromptAnswer ask(const approval::ApprovalRequest& r, bool again) override {
    auto a = ui_.ask(r, again);
    std::lock_guard lock(m);
    shown.push_back({again, a.approved, a.took});
    return a;
  }
  struct Showing {
    bool again;
    bool approved;
    std::chrono::milliseconds took;
  };
  std::mutex m;
  std::vector<Showing> shown;

 private:
  DialogUi ui_;
};

std::string shown_window(const std::string& title, const std::string& other) {
  return testing::shown_window("^" + title + "$", other);
}

using testing::press;

TEST(ApprovalDialog, AQuickApprovalIsAskedAgainAndALateOneIsTaken) {
  wv::Config c;
  c.app_id = "org.tallwick.approvaltest";
  c.product = "Tallwick";
  c.assets = web::assets();
  c.assets_prefix = std::string(web::kAssetsPrefix);
  c.windows.push_back({"main", "Tallwick", std::string(web::kIndex), 640, 560, 640, 560});
  auto app = wv::App::build(std::move(c), {});
  ASSERT_TRUE(app);
  g_timeout_add_seconds(
      120, +[](gpointer) -> gboolean { std::abort(); }, nullptr);
  Noting ui(**app);
  approval::Verdict verdict = false;
  std::thread asker([&] {
    verdict = approval::prompt(ui, {"Send TLWK?", "Send 1.5 TLWK to tw1qexample.", "Send"});
    (*app)->exit(0);
  });
  std::thread user([&] {
    // The approving button is the second; Tab moves to it.
    const std::string first = shown_window("Send TLWK\\?", "");
    EXPECT_TRUE(press(first, "Tab Return", 0));
    const std::string second = shown_window("Send TLWK\\?", first);
    EXPECT_TRUE(press(second, "Tab Return", 3200));
  });
  (*app)->run();
  asker.join();
  user.join();
  ASSERT_TRUE(verdict.has_value()) << verdict.error();
  EXPECT_TRUE(*verdict);
  std::lock_guard lock(ui.m);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_FALSE(ui.shown[0].again);
  EXPECT_TRUE(ui.shown[0].approved);
  EXPECT_LT(ui.shown[0].took, std::chrono::seconds(1));
  EXPECT_TRUE(ui.shown[1].again);
  EXPECT_TRUE(ui.shown[1].approved);
  EXPECT_GE(ui.shown[1].took, std::chrono::milliseconds(3200));
}

}  // namespace
}  // namespace tallwick::shell
