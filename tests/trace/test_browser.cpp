// The report page in a real browser (Debian's chromium, headless; skipped without it): the pictures
// are in its DOM and its screenshot shows them drawn, and laid out 1280 px wide nothing reaches past
// the window, no picture's text is cut off and every link reaches its diagram.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "tests/trace/bus_generator.h"
#include "tests/trace/support.h"

namespace {

struct Image {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
};

// The caller makes sure that four bytes are there. Going through unsigned char keeps bytes of 0x80
// and above from becoming negative. Bytes 00 00 05 00 give 1280.
std::uint32_t big_endian(const std::string& data, std::size_t at) {
  return static_cast<std::uint32_t>(
      static_cast<unsigned char>(data[at]) << 24 | static_cast<unsigned char>(data[at + 1]) << 16 |
      static_cast<unsigned char>(data[at + 2]) << 8 | static_cast<unsigned char>(data[at + 3]));
}

// An 8-bit RGB or RGBA PNG, as chromium writes its screenshots.
Image decode_png(const std::string& png) {
  // Whatever cannot be decoded gives an empty image of width 0, which the test's check of the size
  // then reports.
  Image image;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return image;
  std::string compressed;
  unsigned channels = 0;
  // After the 8-byte signature each chunk has a 4-byte length, a 4-byte type, its data and a
  // 4-byte checksum, so the next one starts 12 + length further on. The checksum is stepped over,
  // not verified.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = big_endian(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return {};
    if (type == "IHDR") {
      image.width = big_endian(png, at + 8);
      image.height = big_endian(png, at + 12);
      if (png[at + 16] != 8) return {};
      // Colour type 6 is RGBA and 2 is RGB. Any other leaves 0 channels, and the image is rejected
      // after the loop.
      channels = png[at + 17] == 6 ? 4 : png[at + 17] == 2 ? 3 : 0;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before decompressing.
      compressed += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (channels == 0) return {};
  const std::size_t stride = image.width * channels;
  // Each row is preceded by one byte naming its filter. An RGBA row 1280 pixels wide takes 5120 +
  // 1 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) !=
      Z_OK)
    return {};
  // The row above the first one counts as all zeros.
  std::vector<std::uint8_t> previous(stride, 0), row(stride);
  for (unsigned y = 0; y < image.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    for (std::size_t x = 0; x < stride; ++x) {
      // The bytes to the left, above, and above left, each from the same channel of its pixel.
      // Outside the picture they count as 0.
      const int a = x >= channels ? row[x - channels] : 0, b = previous[x],
                c = x >= channels ? previous[x - channels] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Filter 4 takes whichever of the three is nearest to a + b - c, with ties going to a, then
      // to b. With a = 50, b = 60 and c = 52, p is 58, the distances are 8, 2 and 6, and b is
      // taken. Filter 0 predicts nothing and adds 0.
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? (pa <= pb && pa <= pc ? a
                                             : pb <= pc           ? b
                                                                  : c)
                                          : 0;
      // The sum wraps at 256, as the format requires: 250 + 10 gives 4. Bytes are restored from
      // left to right, because later ones are predicted from those already restored.
      row[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
    // Only the first three channels are kept; alpha is dropped.
    for (unsigned x = 0; x < image.width; ++x)
      for (unsigned k = 0; k < 3; ++k) image.rgb.push_back(row[x * channels + k]);
    previous = row;
  }
  return image;
}

// Pixels near a colour: within `distance` on each channel.
std::size_t pixels_like(const Image& image, std::uint32_t colour, int distance = 40) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    bool near = true;
    // Shifts of 16, 8 and 0 take red, green and blue out of the colour. For 0x1040A0 these are 16,
    // 64 and 160, so with a distance of 40 a pixel's green may lie between 24 and 104.
    for (int k = 0; k < 3; ++k)
      near =
          near && std::abs(image.rgb[i + k] - static_cast<int>((colour >> (16 - 8 * k)) & 0xFF)) <= distance;
    count += near;
  }
  return count;
}

// The common start of a browser command; the caller appends what to do and the page's address.
// Each caller passes a profile directory of its own, so no run finds state left by another.
std::vector<std::string> chromium(const std::string& profile) {
  std::vector<std::string> command{"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  if (geteuid() == 0) command.push_back("--no-sandbox");  // chromium refuses to sandbox itself as root
  return command;
}

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kNoChromium =
    "chromium is not installed (tools/install-deps.sh installs it): the page is not checked in a browser";

// Measured in the page as laid out at 1280 px: elements reaching past the viewport, in-page links that
// lead nowhere or to no diagram, texts of a picture that lie outside it (clipped), and the font of a
// table cell. One line, "width=1280 cell=14px links=N wide= broken= clipped=", each list of tag#id.
constexpr const char* kLayoutProbe = R"(<script>
(() => {
  const width = document.documentElement.clientWidth, name = e => e.tagName + (e.id ? '#' + e.id : '');
  const wide = [], broken = [], clipped = [];
  for (const e of document.body.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5)) wide.push(name(e));
  }
  const links = document.querySelectorAll('a[href^="#"]');
  for (const a of links) {
    const target = document.getElementById(a.getAttribute('href').slice(1));
    if (!target || !target.querySelector('svg.diagram')) broken.push(a.getAttribute('href'));
  }
  for (const t of document.querySelectorAll('svg text')) {
    const r = t.getBoundingClientRect(), box = t.ownerSVGElement.getBoundingClientRect();
    if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1)
      clipped.push(name(t.ownerSVGElement) + ':' + t.textContent.slice(0, 40));
  }
  // A picture's style must not reach the page's tables: a row marked bad keeps the page's font.
  const bad = document.querySelector('tr.bad td'), cell = bad ? getComputedStyle(bad).fontSize : '14px';
  const line = document.createElement('p');
  line.id = 'layout';
  line.textContent = 'width=' + width + ' cell=' + cell + ' links=' + links.length + ' wide=' + wide.slice(0, 5).join(',') +
                     ' broken=' + broken.slice(0, 5).join(',') + ' clipped=' + clipped.slice(0, 5).join(',') + ' end';
  document.body.appendChild(line);
})();
</script>)";

// The page with the probe at its end, laid out by chromium at 1280 px: the probe's line.
std::string layout_of(const std::string& page, const std::string& name) {
  std::string html = trace_test::read_file(page);
  // Placed before the last closing body tag, the script runs once the elements ahead of it have
  // been parsed. The page must contain that tag.
  html.insert(html.rfind("</body>"), kLayoutProbe);
  const std::string probed = trace_test::temp_path(name + "-probed.html");
  // The temporary stream is closed at the end of this statement, so the copy is complete before
  // chromium opens it. The page itself stays without a script.
  std::ofstream(probed) << html;
  std::vector<std::string> dump = chromium(trace_test::temp_path("profile-" + name));
  // The DOM is printed after the probe has run, so it contains the paragraph that the probe
  // appended. Without scrollbars the layout width is the full 1280 px.
  dump.insert(dump.end(), {"--window-size=1280,900", "--hide-scrollbars", "--dump-dom", "file://" + probed});
  const trace_test::Finished dom = trace_test::run(dump, 90);
  EXPECT_EQ(dom.exit_code, 0) << dom.err;
  const std::size_t at = dom.out.find("<p id=\"layout\">");
  if (at == std::string::npos) return "no layout line: " + dom.out.substr(0, 200);
  // 15 is the length of the opening tag searched for above; the text runs from there to the
  // closing tag.
  return dom.out.substr(at + 15, dom.out.find("</p>", at) - at - 15);
}

TEST(Browser, PagesFitA1280PixelWindowAndTheirLinksReachTheirDiagrams) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kNoChromium;
  trace_test::BusBuilder polls;  // long transaction lines: polls of thousands of slots, many transactions
  for (int i = 0; i < 40; ++i) {
    polls.reset();
    polls.write_bytes({0xCC, 0x44});
    // Slots 0 to 1400 read 0 and the last 99 read 1, like a sensor that is busy converting and
    // then done. In 40 transactions this makes 60,000 slots.
    for (int slot = 0; slot < 1500; ++slot) polls.read_bit(slot > 1400);
  }
  polls.reset();
  const std::string polls_vcd = trace_test::temp_path("polls.vcd");
  trace_test::write_vcd(polls.capture(), polls_vcd);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases{
      {"board", {trace_test::board_capture("board-4mhz.sr"), "--uart", "usart3_tx"}},
      {"polls", {polls_vcd, "--transactions", "6"}},
      {"against",
       {trace_test::board_capture("board.vcd"), "--against", trace_test::board_capture("latest.vcd")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = trace_test::temp_path(std::string(c.name) + ".html");
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--html", page});
    const trace_test::Finished made = trace_test::run_trace(arguments);
    // Exit 1 is accepted, since a comparison may find differences and still write its page. Only a
    // refusal, 2, ends the test.
    ASSERT_NE(made.exit_code, 2) << made.err;
    const std::string layout = layout_of(page, c.name);
    EXPECT_NE(layout.find("width=1280 cell=14px "), std::string::npos) << layout;
    // This text matches only when all three lists are empty; the closing word shows that nothing
    // follows the last one.
    EXPECT_NE(layout.find(" wide= broken= clipped= end"), std::string::npos) << layout;
    // Without any link the list of broken ones would be empty too, and the check above would prove
    // nothing.
    EXPECT_EQ(layout.find("links=0 "), std::string::npos) << layout;
  }
}

TEST(Browser, TheReportPageDrawsTheDiagramAndTheReadingsPlot) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kNoChromium;
  const std::string page = trace_test::temp_path("report.html");
  const trace_test::Finished made = trace_test::run_trace(
      {trace_test::board_capture("board-4mhz.sr"), "--uart", "usart3_tx", "--html", page});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out.find("http"), std::string::npos);
  const std::string html = trace_test::read_file(page);
  EXPECT_EQ(html.find("<script"), std::string::npos) << "nothing runs or is fetched at view time";
  EXPECT_EQ(html.find("src="), std::string::npos);

  std::vector<std::string> dump = chromium(trace_test::temp_path("profile-dom"));
  dump.insert(dump.end(), {"--dump-dom", "file://" + page});
  const trace_test::Finished dom = trace_test::run(dump, 90);
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  // These show that the elements are in the parsed page, not that they are visible; the screenshot
  // below checks that.
  for (const char* element :
       {"<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"diagram-2\"", "class=\"wave\"", "class=\"window\"",
        "id=\"timeline\"", "href=\"#transaction-2\"", "id=\"readings-plot\"", "id=\"bus-readings-1\"",
        "id=\"printed-readings\"", "<circle", "id=\"dist-reset_low\"", "id=\"dist-read0_low\"",
        "class=\"bar\"", "<table id=\"phases\"", "<table id=\"serial\"",
        "the master's latest sample, 15 us after the fall"})
    EXPECT_NE(dom.out.find(element), std::string::npos) << element;

  const std::string shot = trace_test::temp_path("report.png");
  std::vector<std::string> screenshot = chromium(trace_test::temp_path("profile-shot"));
  // The screenshot covers just the window, so a height of 6000 px brings the parts further down
  // the page into it.
  screenshot.insert(screenshot.end(), {"--hide-scrollbars", "--window-size=1280,6000", "--screenshot=" + shot,
                                       "file://" + page});
  const trace_test::Finished taken = trace_test::run(screenshot, 90);
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  const Image image = decode_png(trace_test::read_file(shot));
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 6000u);
  const std::size_t all = std::size_t{image.width} * image.height;
  // Of 7,680,000 pixels, more than 153,600 must differ from white.
  EXPECT_LT(pixels_like(image, 0xFFFFFF), all * 98 / 100) << "not blank";
  EXPECT_GT(pixels_like(image, 0x1040A0), 2000u) << "the waveform is drawn";
  // The shade's red and blue are 211, 44 away from white's 255, so the default distance of 40 does
  // not count the white background.
  EXPECT_GT(pixels_like(image, 0xD3EBD3), 2000u) << "windows are shaded";
  EXPECT_GT(pixels_like(image, 0x1F5FBF), 500u) << "bars and readings are drawn";
  // This grey is only 8 away from white on each channel, so a distance of 2 is needed to tell them
  // apart.
  EXPECT_GT(pixels_like(image, 0xF7F7F7, 2), 100'000u) << "the plot's area";
  EXPECT_GT(pixels_like(image, 0xD62728, 10), 100u) << "the printed readings";
}

}  // namespace
