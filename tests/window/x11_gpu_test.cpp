// vn-sanitize: address
// The GPU presenter on a real X server (EGL gives llvmpipe there): the
// same framebuffer and layers look the same through it as through the
// software path, a presenter that cannot be made leaves painting to
// software for a second, child windows send painting to software and back,
// and a window nobody sees uploads everything at its next present.
#include <string>

#include "desktop/gpu.h"
#include "window/x11_fixture.h"
#include "window_fixture.h"

using namespace vn_x11_test;

namespace {

// The width just fits a colour byte: scene() puts x straight into the red channel, so 255 is the
// largest value that does not spill into the next byte.
constexpr int kW = 256, kH = 192;

vn_window* win() { return vn_fb_current_window(); }

// Needs a window opened by vn_fb_init_ex first. The lookup is made anew at each call, so the tests
// read the backend's present state, such as its obscured flag, after pumping events.
vnp_x11_window* current() { return static_cast<vnp_x11_window*>(vnp_desk_find(win()->native)->backend); }

// The presenter draws through the runtime's connection and the image is read through the test's
// own. The server may serve the two in either order, so without the sync the read could show the
// window as it was before the last present. The result is empty when the server refuses the read.
std::vector<uint32_t> window_pixels(XServer& s, int w, int h) {
  runtime_sync();
  return window_image(s, current()->xid, w, h);
}

// The largest difference of one channel between two images.
int worst_channel(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t* where) {
  // Only the length common to both images is compared, so callers check the sizes first. `where`
  // is written only for a difference above 0 and names the first pixel that has the largest one;
  // for equal images it keeps the caller's value.
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    for (int shift = 0; shift < 24; shift += 8) {
      // Both channels become int before the subtraction: 0x10 against 0x12 then gives -2 and so 2,
      // where unsigned values would wrap to a huge number.
      const int d = std::abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF));
      if (d > worst) {
        worst = d;
        *where = i;
      }
    }
  return worst;
}

// A framebuffer of smooth colours and eight layers of every kind over it.
void scene() {
  auto* px = static_cast<uint32_t*>(vn_fb_addr());
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) px[y * kW + x] = static_cast<uint32_t>(x << 16 | y << 8 | ((x + y) & 0xFF));
  // The layers are 48 wide and step 50 to the right, so these four never overlap each other. The
  // shape and the texts placed later do cross some of them, which brings blending of layer over
  // layer into the comparison.
  for (int i = 0; i < 4; i++) {
    const int64_t id = vn_fb_layer_create(48, 40);
    std::vector<uint32_t> p(48 * 40);
    for (int y = 0; y < 40; y++)
      for (int x = 0; x < 48; x++)
        p[y * 48 + x] = static_cast<uint32_t>((x * 5 + i * 40) << 24 | (y * 6) << 16 | (x * 4) << 8 | (i * 60));
    ASSERT_EQ(vn_fb_layer_write(id, 0, 0, 48, 40, p.data(), 48, 48 * 40), 0);
    ASSERT_EQ(vn_fb_layer_place(id, 10 + i * 50, 10 + i * 20, i % 2, 255 - i * 40), 0);
  }
  ASSERT_EQ(vn_fb_layer_clip(vn_fb_layer_ids.load() - 1, 4, 6, 40, 30), 0);
  const int64_t shape = vn_fb_layer_shape(90, 50);
  ASSERT_EQ(vn_fb_layer_shape_style(shape, 14, 0xFF3060E0, 0x80E06030, 1, 3, 0xFFFFFFFF), 0);
  ASSERT_EQ(vn_fb_layer_place(shape, 120, 100, 5, 230), 0);
  const int64_t pill = vn_fb_layer_shape(70, 24);
  ASSERT_EQ(vn_fb_layer_shape_style(pill, 100, 0xC0000000, 0xC000FF00, 0, 0, 0), 0);
  // Starts 10 columns left of the framebuffer, so both paths must also cut a layer at the edge.
  ASSERT_EQ(vn_fb_layer_place(pill, -10, 150, 6, 255), 0);
  const char* texts[] = {"Layers over glass", "GPU 1:1"};
  for (int i = 0; i < 2; i++) {
    const int64_t t = vn_fb_layer_text(160, 30);
    ASSERT_EQ(vn_fb_layer_text_set(t, texts[i], i == 0 ? 0xFFFFFFFF : 0xB0FFE000, 20, 400 + 300 * i, nullptr), 0);
    ASSERT_EQ(vn_fb_layer_place(t, 20 + 60 * i, 60 + 70 * i, 10, 255), 0);
  }
}

}  // namespace

TEST_F(X11, TheGpuShowsWhatTheSoftwarePathShows) {
  ASSERT_EQ(vn_fb_init_ex("GPU", kW, kH), 0);
  // Drawn once, before either present, so both paths get identical input; the first present runs
  // before the GPU mode is switched on.
  scene();
  ASSERT_EQ(vn_fb_present(), 0);
  const std::vector<uint32_t> software = window_pixels(server, kW, kH);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_NE(win()->gpu, nullptr) << "EGL with OpenGL ES 3 on this server";
  EXPECT_TRUE(win()->gpu_last_paint);
  EXPECT_TRUE(vnp_gpu_last_full(win()->gpu)) << "a new presenter uploads everything";
  const std::vector<uint32_t> gpu = window_pixels(server, kW, kH);
  ASSERT_EQ(gpu.size(), software.size());
  size_t where = 0;
  // One step of 255 per channel is allowed, as the two paths may round a blend differently. A
  // failure names the pixel: index 1290 is column 1290 % 256 = 10, row 1290 / 256 = 5.
  EXPECT_LE(worst_channel(software, gpu, &where), 1)
      << "at " << where % kW << "," << where / kW << std::hex << ": " << software[where] << " vs " << gpu[where];
  // A partial present uploads only its rectangle and still shows the whole.
  auto* px = static_cast<uint32_t*>(vn_fb_addr());
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 20; x++) px[y * kW + x] = 0x00FF00FF;
  ASSERT_EQ(vn_fb_present_rect(0, 0, 20, 20), 0);
  EXPECT_FALSE(vnp_gpu_last_full(win()->gpu));
  const std::vector<uint32_t> after = window_pixels(server, kW, kH);
  // (5,5) lies inside the presented rectangle and left of and above every layer, so the new colour
  // arrives unblended. (200,100) lies outside it, within the boxes of the fourth layer and the
  // shape, and must match the earlier GPU image exactly.
  EXPECT_EQ(after[5 * kW + 5], 0xFF00FFu);
  EXPECT_EQ(after[100 * kW + 200], gpu[100 * kW + 200]);
  // Layers change between presents: only their dirty parts go up again.
  const int64_t first = vn_fb_layer_ids.load() - 7;
  const uint32_t white[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  // scene() made eight layers, so seven back from the newest id is the first one. It sits at
  // (10,10) with nothing over that corner, which is why the white shows at 10 * kW + 10 below.
  ASSERT_EQ(vn_fb_layer_write(first, 0, 0, 2, 2, white, 2, 4), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(vn_fb_layer_find(first)->dirty.right, 0) << "uploaded and emptied";
  EXPECT_EQ(window_pixels(server, kW, kH)[10 * kW + 10], 0xFFFFFFu);
}

TEST_F(X11, AFailedPresenterLeavesPaintingToSoftwareForASecond) {
  ASSERT_EQ(vn_fb_init_ex("Fallback", 64, 48), 0);
  ASSERT_EQ(vn_fb_fill(0x204080), 0);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  // Arms a single failure, so the attempt after the pause can succeed.
  vnp_gpu_fail_creations(1);
  // The retry time is set somewhere between the two clock readings, so it is checked as a range:
  // with readings 5000 and 5020 and a pause of 1000 it must lie from 6000 to 6020.
  const int64_t before = vnp_tick_ms();
  ASSERT_EQ(vn_fb_present(), 0) << "the program never sees it";
  const int64_t after = vnp_tick_ms();
  EXPECT_EQ(win()->gpu, nullptr);
  EXPECT_FALSE(win()->gpu_last_paint);
  EXPECT_GE(win()->gpu_retry_ms, before + kVnGpuRetryMs);
  EXPECT_LE(win()->gpu_retry_ms, after + kVnGpuRetryMs);
  EXPECT_EQ(window_pixels(server, 64, 48)[0], 0x204080u) << "painted in software";
  // Moved far ahead by hand, so that a slow machine cannot let the real pause run out before the
  // next present.
  win()->gpu_retry_ms = vnp_tick_ms() + 60000;  // still inside its pause
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(win()->gpu, nullptr) << "not tried again yet";
  // Ends the pause without sleeping; a retry time equal to the present moment already counts as
  // reached.
  win()->gpu_retry_ms = vnp_tick_ms();  // the pause is over
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_NE(win()->gpu, nullptr);
  EXPECT_TRUE(win()->gpu_last_paint);
  EXPECT_EQ(window_pixels(server, 64, 48)[0], 0x204080u);
  ASSERT_EQ(vn_fb_present_set_mode(0), 0);
  EXPECT_EQ(win()->gpu, nullptr) << "mode 0 releases it";
}

TEST_F(X11, ChildWindowsSendPaintingToSoftwareAndBack) {
  ASSERT_EQ(vn_fb_init_ex("Child", 64, 48), 0);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  // The presenter has to exist before the child does, or finding none afterwards would prove
  // nothing.
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_NE(win()->gpu, nullptr);
  ASSERT_NE(vnp_class_register("VnTestChild", 0, vnp_default_proc), VNP_CLASS_FAILED);
  vnp_create_params p{};
  p.class_name = "VnTestChild";
  p.style = VNP_WS_CHILD | VNP_WS_VISIBLE;
  p.width = p.height = 10;
  p.parent = win()->native;
  const vnp_hwnd child = vnp_window_create(&p);
  ASSERT_NE(child, 0u);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(win()->gpu, nullptr) << "released for the child";
  EXPECT_FALSE(win()->gpu_last_paint);
  ASSERT_TRUE(vnp_window_destroy(child));
  // The presenter is back at the very next present: giving it up for a child must not start the
  // pause that follows a failed creation.
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_NE(win()->gpu, nullptr);
  EXPECT_TRUE(win()->gpu_last_paint);
}

// A GPU surface spans the whole X window, the menu bar strip included: a
// window that gets a bar paints in software, below its drawn strip.
TEST_F(X11, AMenuBarSendsPaintingToSoftware) {
  ASSERT_EQ(vn_fb_init_ex("Menu", 64, 48), 0);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  ASSERT_EQ(vn_fb_fill(0x3060C0), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_NE(win()->gpu, nullptr);
  ASSERT_EQ(vn_fb_menu_group(0, "&File"), 1);
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_EQ(win()->gpu, nullptr) << "released for the strip";
  EXPECT_FALSE(win()->gpu_last_paint);
  const int32_t strip = vnp_desk_find(win()->native)->bar;
  ASSERT_GT(strip, 0);
  std::vector<uint32_t> px;
  // The read asks for the strip plus 48 rows and comes back empty while the window is still too
  // small for that, so the size is tested before px[63] is touched. That pixel is the right end of
  // the top row, where the strip's plain background is expected.
  ASSERT_TRUE(pump_until([&] {
    px = window_pixels(server, 64, strip + 48);
    return px.size() == static_cast<size_t>(64 * (strip + 48)) && px[63] == 0xF2F2F2u;
  })) << "the strip";
  // Row `strip`, column 0: the framebuffer starts directly below the strip. The last pixel of the
  // image shows that its 48 rows were moved down, not cut off.
  EXPECT_EQ(px[static_cast<size_t>(strip) * 64], 0x3060C0u) << "the client area's first row";
  EXPECT_EQ(px.back(), 0x3060C0u) << "and its last";
}

TEST_F(X11, AnObscuredWindowUploadsEverythingNextTime) {
  ASSERT_EQ(vn_fb_init_ex("Hidden", 64, 48), 0);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  // A small present after the full first one makes the flag false, so that a true value later can
  // only come from the covering.
  ASSERT_EQ(vn_fb_present_rect(0, 0, 4, 4), 0);
  ASSERT_NE(win()->gpu, nullptr);
  EXPECT_FALSE(vnp_gpu_last_full(win()->gpu));
  // A window of the test's own over all of it.
  XSetWindowAttributes a{};
  // Keeps any window manager from framing or moving the cover, which is as large as the fixture's
  // default screen and so leaves no part of the window visible.
  a.override_redirect = True;
  const Window cover = vnp_x.XCreateWindow(server.dpy(), server.root(), 0, 0, 1920, 1080, 0, CopyFromParent,
                                           InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  vnp_x.XMapWindow(server.dpy(), cover);
  vnp_x.XSync(server.dpy(), False);
  // The flag changes only as this thread handles its events, so syncing the test's connection is
  // not enough.
  ASSERT_TRUE(pump_until([] { return current()->obscured; }));
  ASSERT_EQ(vn_fb_present_rect(0, 0, 4, 4), 0) << "succeeds while nobody sees it";
  // Both presents name just 4 by 4 pixels. The first, made while covered, leaves the presenter's
  // copy in doubt, so the second has to send the whole framebuffer whatever rectangle it was
  // given.
  ASSERT_EQ(vn_fb_present_rect(0, 0, 4, 4), 0);
  EXPECT_TRUE(vnp_gpu_last_full(win()->gpu)) << "the present after an obscured one uploads everything";
  vnp_x.XDestroyWindow(server.dpy(), cover);
  vnp_x.XSync(server.dpy(), False);
  ASSERT_TRUE(pump_until([] { return !current()->obscured; }));
}

TEST_F(X11, ARemovedLayersTextureIsNotShownByItsSlotsNextLayer) {
  ASSERT_EQ(vn_fb_init_ex("Slots", 64, 48), 0);
  ASSERT_EQ(vn_fb_fill(0x000000), 0);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  std::vector<uint32_t> red(16 * 16, 0xFFFF0000u);
  const int64_t first = vn_fb_layer_create(16, 16);
  ASSERT_EQ(vn_fb_layer_write(first, 0, 0, 16, 16, red.data(), 16, 16 * 16), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_NE(win()->gpu, nullptr);
  // Proves that the red reached the GPU; without this the check for leftovers below could pass
  // with nothing to leave over.
  ASSERT_EQ(window_pixels(server, 64, 48)[8 * 64 + 8], 0xFF0000u);
  ASSERT_EQ(vn_fb_layer_remove(first), 0);
  // The same slot and size; only a corner written.
  const int64_t second = vn_fb_layer_create(16, 16);
  const uint32_t green[4] = {0xFF00FF00u, 0xFF00FF00u, 0xFF00FF00u, 0xFF00FF00u};
  // (8,8) lies outside the written 2 by 2 corner. If the old texture were kept and only the
  // written part uploaded, red would still show there; black means the framebuffer is seen through
  // the new layer.
  ASSERT_EQ(vn_fb_layer_write(second, 0, 0, 2, 2, green, 2, 4), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  const std::vector<uint32_t> shown = window_pixels(server, 64, 48);
  EXPECT_EQ(shown[0], 0x00FF00u);
  EXPECT_EQ(shown[8 * 64 + 8], 0u) << "the new layer is transparent there";
}

TEST_F(X11, AStretchedWindowPaintsInSoftwareUntilItsFramebufferIsSynchronised) {
  ASSERT_EQ(vn_fb_init_ex("Stretched", 32, 24), 0);
  ASSERT_EQ(vn_fb_present_set_mode(1), 0);
  ASSERT_EQ(vn_fb_present(), 0);
  ASSERT_NE(win()->gpu, nullptr);
  // --sync waits for the size on the server, not for the runtime to hear of it. The pump below
  // handles the resulting events until the client area is 64 wide, while the framebuffer stays 32
  // by 24.
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowsize", "--sync", std::to_string(current()->xid), "64", "48"}));
  ASSERT_TRUE(pump_until([] {
    vnp_rect c{};
    vnp_window_client_rect(win()->native, &c);
    return c.right == 64;
  }));
  ASSERT_EQ(vn_fb_present(), 0);
  EXPECT_FALSE(win()->gpu_last_paint) << "stretched: software";
  ASSERT_EQ(vn_fb_sync_resize(), 1);
  ASSERT_EQ(vn_fb_fill(0x123456), 0);
  // Only one pixel is presented after the resize, yet the last one, (63,47), must show the fill.
  // That works only when the whole resized framebuffer is uploaded.
  ASSERT_EQ(vn_fb_present_rect(0, 0, 1, 1), 0);
  EXPECT_TRUE(win()->gpu_last_paint);
  EXPECT_TRUE(vnp_gpu_last_full(win()->gpu)) << "everything uploaded after the resize";
  EXPECT_EQ(window_pixels(server, 64, 48)[47 * 64 + 63], 0x123456u);
}
