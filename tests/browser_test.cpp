// vornek --html in a real browser, headless: the page it renders holds every row in every table
// and every picture, the browser logs nothing from it, no text of it needs the page wider than
// a phone's 390 px, and screenshots at 1280 and 390 px are not blank. Without a browser the
// tests say so and skip.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/handoff.hpp"
#include "support/run_program.hpp"
#include "vornek/show/show.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path out_dir = VORNEK_BROWSER_OUT;  // the page and its screenshots stay here

// The browser: $VORNEK_BROWSER, else Debian's chromium on the PATH.
std::string find_browser() {
    const char* given = std::getenv("VORNEK_BROWSER");
    if (given != nullptr && *given != '\0') {
        return given;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path p = fs::path(dir) / name;
            if (access(p.c_str(), X_OK) == 0) {
                return p.string();
            }
        }
    }
    return "";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One headless browser run on `url` with a profile of its own that nothing else has touched,
// nothing fetched from the network, and the page's console logged to standard error.
run_result browse(const std::string& browser, const std::vector<std::string>& what,
                  const std::string& url) {
    char profile[] = "/tmp/vornek-browser.XXXXXX";
    if (mkdtemp(profile) == nullptr) {
        run_result failed;
        failed.err = "cannot make a profile folder";
        return failed;
    }
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--host-resolver-rules=MAP * ~NOTFOUND",
                                      "--enable-logging=stderr", "--v=0",
                                      std::string("--user-data-dir=") + profile};
    // The browser's sandbox refuses to start as root; it runs with it as anyone else.
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
    }
    args.insert(args.end(), what.begin(), what.end());
    args.push_back(url);
    run_options o;
    o.time_limit_s = 120;
    o.capture_limit = 64 << 20;
    const run_result r = run_program(browser, args, o);
    fs::remove_all(profile);
    return r;
}

// What the page's console said, as the browser logs it: every line of it. The page has no
// script, so any line is a fault.
std::vector<std::string> console_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::stringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(":CONSOLE") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A PNG's pixels, 8-bit RGB or RGBA, not interlaced: what the browser's screenshots are.
struct image {
    unsigned width = 0, height = 0;
    std::vector<unsigned> pixels;  // 0xRRGGBB
};

unsigned be32(const std::string& s, size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(s[at + 3]));
}

std::string decode_png(const std::string& file, image* out) {
    if (file.size() < 33 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return "not a PNG";
    }
    std::string data;
    unsigned depth = 0, type = 0, interlace = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        const unsigned length = be32(file, at);
        const std::string kind = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) {
            return "a cut chunk";
        }
        if (kind == "IHDR") {
            out->width = be32(file, at + 8);
            out->height = be32(file, at + 12);
            depth = static_cast<unsigned char>(file[at + 16]);
            type = static_cast<unsigned char>(file[at + 17]);
            interlace = static_cast<unsigned char>(file[at + 20]);
        } else if (kind == "IDAT") {
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    if (depth != 8 || (type != 2 && type != 6) || interlace != 0 || out->width == 0 ||
        out->width > 20000 || out->height == 0 || out->height > 20000) {
        return "a PNG of a kind the test does not read";
    }
    const size_t bpp = type == 6 ? 4 : 3;
    const size_t stride = out->width * bpp;
    std::vector<unsigned char> raw((stride + 1) * out->height);
    uLongf size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()),
                   static_cast<uLong>(data.size())) != Z_OK ||
        size != raw.size()) {
        return "pixels that do not inflate";
    }
    std::vector<unsigned char> prev(stride, 0), line(stride);
    for (unsigned y = 0; y < out->height; ++y) {
        const unsigned char filter = raw[y * (stride + 1)];
        const unsigned char* in = &raw[y * (stride + 1) + 1];
        for (size_t x = 0; x < stride; ++x) {
            const int a = x >= bpp ? line[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
            int predicted = 0;
            switch (filter) {
                case 0: break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: return "an unknown filter";
            }
            line[x] = static_cast<unsigned char>(in[x] + predicted);
        }
        for (size_t x = 0; x < out->width; ++x) {
            out->pixels.push_back((static_cast<unsigned>(line[x * bpp]) << 16) |
                                  (static_cast<unsigned>(line[x * bpp + 1]) << 8) | line[x * bpp + 2]);
        }
        prev = line;
    }
    return "";
}

// Blank: one colour, or all but a sliver of the picture the background's.
bool blank(const image& im) {
    std::map<unsigned, size_t> counts;
    for (const unsigned p : im.pixels) {
        ++counts[p];
    }
    size_t most = 0;
    for (const auto& [colour, n] : counts) {
        most = std::max(most, n);
    }
    return counts.size() < 8 || im.pixels.size() - most < im.pixels.size() / 100;
}

class Browser : public testing::Test {
protected:
    // The page and the records of the manual's example, taken here before the tests (the test
    // browser_page).
    static void SetUpTestSuite() {
        browser_ = find_browser();
        parse_json(read_file(out_dir / "page.json"), &records_);
    }
    void SetUp() override {
        if (browser_.empty()) {
            GTEST_SKIP() << "no headless browser found (Debian's chromium, as .ci/run installs; or "
                            "set VORNEK_BROWSER): the page is not tested in a browser";
        }
        ASSERT_TRUE(fs::exists(out_dir / "page.html")) << "no page: the test browser_page or the manual's example failed";
    }
    static std::string page_url() { return "file://" + (out_dir / "page.html").string(); }

    static std::string browser_;
    static parsed_json records_;
};

std::string Browser::browser_;
parsed_json Browser::records_;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The DOM as the browser built it holds each row in each table, and each traced row's two
// pictures; the browser logged nothing of the page's, and the page asks for nothing outside it.
TEST_F(Browser, RendersEveryRowAndPicture) {
    const run_result dom = browse(browser_, {"--dump-dom"}, page_url());
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_EQ(console_lines(dom.err), std::vector<std::string>{});
    const json* rows = records_.root().find("rows");
    ASSERT_NE(rows, nullptr);
    ASSERT_FALSE(rows->items().empty());
    // Where the time goes: the counter's timeline's shares where any row has them, else the
    // workers' ledger's.
    bool timeline = false;
    for (const json& r : rows->items()) {
        const json* share = r.find("timeline_again_share");
        timeline = timeline || (share != nullptr && share->kind() == json::number);
    }
    for (const json& r : rows->items()) {
        const std::string row = r.text_of("row");
        const bool traced = r.text_of("traced_status") == "exact";
        const json* share = r.find(timeline ? "timeline_again_share" : "worker_draw_share");
        const bool shares = share != nullptr && share->kind() == json::number;
        // The cost table, the why table, the timeline's, and the shares of where the time goes.
        EXPECT_EQ(count(dom.out, "<tr data-row=\"" + row + "\">"), shares ? 4u : 3u) << row;
        EXPECT_EQ(count(dom.out, "<svg class=\"bar picture\" data-row=\"" + row + "\""), shares ? 1u : 0u) << row;
        // A traced run stopped at its cap may have left its timeline of the hits until then.
        const size_t timelines = count(dom.out, "<svg class=\"timeline picture\" data-row=\"" + row + "\"");
        if (traced || r.text_of("traced_status").empty()) {
            EXPECT_EQ(timelines, traced ? 1u : 0u) << row;
        } else {
            EXPECT_LE(timelines, 1u) << row;
        }
        EXPECT_EQ(count(dom.out, "<table class=\"timeline-figures\" data-row=\"" + row + "\">"), timelines) << row;
    }
    for (const char* section : {"run", "cost", "why", "timeline", "where", "timelines", "summary"}) {
        EXPECT_NE(dom.out.find(std::string("<section id=\"") + section + "\">"), std::string::npos) << section;
    }
    // The summary and every warning, as text: the DOM writes &, < and > in text as references.
    for (const char* list : {"summary", "warnings"}) {
        const json* lines = records_.root().find(list);
        ASSERT_NE(lines, nullptr) << list;
        for (const json& line : lines->items()) {
            std::string text;
            for (const char c : line.text()) {
                text += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            }
            EXPECT_NE(dom.out.find("<li>" + text + "</li>"), std::string::npos) << list << ": " << text;
        }
    }
    const std::regex outside(R"((src|href|xlink:href)="(?!#)|url\((?!#))");
    EXPECT_FALSE(std::regex_search(dom.out, outside)) << "the page refers to something outside it";
    EXPECT_EQ(dom.out.find("<script"), std::string::npos);
}

// How wide `page` lays itself out in a frame `width` px wide: a page of the test's own, in the
// same folder, sets its title to the frame's scroll width. -1 when it could not be measured.
int laid_out_width(const std::string& browser, const fs::path& page, int width) {
    // Named after the page too: the cases run at once, each measuring a page of its own.
    const fs::path frame = page.parent_path() / (page.stem().string() + "-in-" + std::to_string(width) + ".html");
    std::ofstream(frame) << "<!DOCTYPE html><html><head><title>not measured</title></head>"
                            "<body style=\"margin:0\"><iframe id=\"f\" src=\""
                         << page.filename().string() << "\" style=\"border:0;width:" << width
                         << "px;height:900px\"></iframe><script>"
                            "document.getElementById('f').onload = function () {"
                            "  document.title = 'width ' + this.contentDocument.documentElement.scrollWidth;"
                            "};</script></body></html>\n";
    const run_result dom = browse(browser, {"--allow-file-access-from-files", "--virtual-time-budget=10000",
                                            "--dump-dom"},
                                  "file://" + frame.string());
    std::smatch m;
    const std::regex title("<title>width ([0-9]+)</title>");
    return dom.status == 0 && std::regex_search(dom.out, m, title) ? std::stoi(m[1]) : -1;
}

// At 390 px, as at 1280, nothing needs the page wider: a table that does not fit scrolls in its
// own box.
TEST_F(Browser, FitsAPhonesWidth) {
    for (const int width : {390, 1280}) {
        const int laid_out = laid_out_width(browser_, out_dir / "page.html", width);
        EXPECT_GT(laid_out, 0) << width;
        EXPECT_LE(laid_out, width);
    }
}

// How the page's tables sit in their boxes in a frame `width` px wide: "clipped" and the tables
// (by class) wider than their box, which must be scrolled to be read whole; "names only" and
// those whose box shows no figure beside the names, their first figure cell past the box's
// edge. "measured" first when it could be; "" when not.
std::string tables_in_boxes(const std::string& browser, const fs::path& page, int width) {
    const fs::path frame =
        page.parent_path() / (page.stem().string() + "-tables-" + std::to_string(width) + ".html");
    std::ofstream(frame)
        << "<!DOCTYPE html><html><head><title>not measured</title></head>"
           "<body style=\"margin:0\"><iframe id=\"f\" src=\""
        << page.filename().string() << "\" style=\"border:0;width:" << width
        << "px;height:900px\"></iframe><script>"
           "document.getElementById('f').onload = function () {"
           "  var clipped = [], names = [];"
           "  var boxes = this.contentDocument.querySelectorAll('div.scroll');"
           "  for (var i = 0; i < boxes.length; i++) {"
           "    var box = boxes[i], table = box.querySelector('table');"
           "    if (!table) continue;"
           "    var name = table.className.split(' ')[0];"
           "    if (box.scrollWidth > box.clientWidth) clipped.push(name);"
           "    var figure = table.querySelector('tbody td:not(.text)');"
           "    if (figure) {"
           "      var right = figure.getBoundingClientRect().right - box.getBoundingClientRect().left;"
           "      if (right > box.clientWidth) names.push(name);"
           "    }"
           "  }"
           "  document.title = 'measured ' + boxes.length + '; clipped: ' + clipped.join(',') +"
           "                   '; names only: ' + names.join(',');"
           "};</script></body></html>\n";
    const run_result dom = browse(browser, {"--allow-file-access-from-files",
                                            "--virtual-time-budget=10000", "--dump-dom"},
                                  "file://" + frame.string());
    std::smatch m;
    const std::regex title("<title>(measured [^<]*)</title>");
    return dom.status == 0 && std::regex_search(dom.out, m, title) ? std::string(m[1]) : "";
}

// At 1280 px every table is read whole in its box, none cut off at its right; at 390 px each
// box shows at least one figure beside the row's names, the rest a scroll away.
TEST_F(Browser, TablesFitTheirBoxes) {
    const std::string wide = tables_in_boxes(browser_, out_dir / "page.html", 1280);
    EXPECT_TRUE(std::regex_match(wide, std::regex("measured [1-9][0-9]*; clipped: ; names only: ")))
        << wide;
    const std::string narrow = tables_in_boxes(browser_, out_dir / "page.html", 390);
    EXPECT_TRUE(std::regex_match(narrow, std::regex("measured [1-9][0-9]*; clipped: .*; names only: ")))
        << narrow;
}

// A page of --predict, made here from a short run: the browser builds its prediction table with a
// row for each row at each count, the count past the CPUs among them, and the table fits its box
// as every other does, at 1280 px whole and at 390 px with a figure beside the names.
TEST_F(Browser, PredictionTableFitsItsBox) {
    const fs::path page = out_dir / "predict.html";
    const std::string over = std::to_string(allowed_cpus().size() + 1);
    const run_result r = run_program(std::string(VORNEK_BUILD_BIN) + "/vornek",
                                     {"--predict", "1," + over, "--only", "locking", "--runs", "1",
                                      "--format", "json", "--html", page.string(), "20000", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const run_result dom = browse(browser_, {"--dump-dom"}, "file://" + page.string());
    ASSERT_EQ(dom.status, 0) << dom.err;
    const size_t from = dom.out.find("<section id=\"predict\">");
    ASSERT_NE(from, std::string::npos) << dom.out;
    const std::string section = dom.out.substr(from, dom.out.find("</section>", from) - from);
    EXPECT_EQ(count(section, "<tr data-row="), 4u) << section;
    EXPECT_EQ(count(section, "data-workers=\"" + over + "\""), 2u) << section;
    const std::string wide = tables_in_boxes(browser_, page, 1280);
    EXPECT_TRUE(std::regex_match(wide, std::regex("measured [1-9][0-9]*; clipped: ; names only: ")))
        << wide;
    const std::string narrow = tables_in_boxes(browser_, page, 390);
    EXPECT_TRUE(std::regex_match(narrow, std::regex("measured [1-9][0-9]*; clipped: .*; names only: ")))
        << narrow;
}

// The page opens with which guard to choose, the summary's last line; the unit costs are named in
// words, never by the keys of a saved file; each picture of the workers has a scale of its own.
TEST_F(Browser, OpensWithTheAnswerAndNamesInWords) {
    const run_result dom = browse(browser_, {"--dump-dom"}, page_url());
    ASSERT_EQ(dom.status, 0) << dom.err;
    const size_t answer = dom.out.find("<section id=\"answer\">");
    ASSERT_NE(answer, std::string::npos) << dom.out;
    EXPECT_LT(answer, dom.out.find("<section id=\"run\">"));
    EXPECT_NE(dom.out.find("<li>to choose, ", answer), std::string::npos);
    // The table and the lines under it, where a figure that could not be measured is said: on a
    // busy machine a wake may never find its thread asleep.
    const size_t costs = dom.out.find("<table class=\"unit-costs\">");
    ASSERT_NE(costs, std::string::npos);
    const std::string table = dom.out.substr(costs, dom.out.find("</section>", costs) - costs);
    for (const char* key : {"wake.near", "wake.far", "handoff.min", "wake near ns", "handoff ns"}) {
        EXPECT_EQ(table.find(key), std::string::npos) << key << " in " << table;
    }
    EXPECT_NE(table.find("futex wake to run across the fastest pair"), std::string::npos) << table;
    // The rate as the tables write a number: 25k and 1.2M among them.
    const std::regex caption("<figcaption>[^<]*, darkest [0-9.]+[kM]? hits per ms</figcaption>");
    EXPECT_TRUE(std::regex_search(dom.out, caption)) << "no picture with a scale of its own";
}

// A screenshot at each width shows the page: not blank.
TEST_F(Browser, ScreenshotsAreNotBlank) {
    for (const int width : {1280, 390}) {
        const fs::path shot = out_dir / ("page-" + std::to_string(width) + ".png");
        fs::remove(shot);
        const run_result r = browse(browser_, {"--hide-scrollbars", "--window-size=" + std::to_string(width) + ",2400",
                                               "--screenshot=" + shot.string()},
                                    page_url());
        ASSERT_EQ(r.status, 0) << r.err;
        image im;
        ASSERT_EQ(decode_png(read_file(shot), &im), "") << shot;
        EXPECT_EQ(im.width, static_cast<unsigned>(width));
        EXPECT_FALSE(blank(im)) << shot;
    }
}

// The checks above catch what they look for: a console message, a page too wide, a blank
// screenshot.
TEST_F(Browser, ChecksSeeWhatTheyLookFor) {
    const fs::path wide = out_dir / "wide.html";
    std::ofstream(wide) << "<!DOCTYPE html><div style=\"width:600px\">x</div>\n";
    EXPECT_GT(laid_out_width(browser_, wide, 390), 390);
    const fs::path clipped = out_dir / "clipped.html";
    std::ofstream(clipped) << "<!DOCTYPE html><div class=\"scroll\" style=\"overflow-x:auto\">"
                              "<table class=\"why\"><tbody><tr><td class=\"text\" style=\"min-width:"
                              "1500px\">a row</td><td>1.0</td></tr></tbody></table></div>\n";
    EXPECT_EQ(tables_in_boxes(browser_, clipped, 1280), "measured 1; clipped: why; names only: why");
    const fs::path noisy = out_dir / "noisy.html";
    std::ofstream(noisy) << "<!DOCTYPE html><p>x</p><script>console.error('broken')</script>\n";
    const run_result dom = browse(browser_, {"--dump-dom"}, "file://" + noisy.string());
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_EQ(console_lines(dom.err).size(), 1u) << dom.err;
    const fs::path empty = out_dir / "empty.html";
    std::ofstream(empty) << "<!DOCTYPE html><title>empty</title>\n";
    const fs::path shot = out_dir / "empty.png";
    const run_result r = browse(browser_, {"--window-size=390,600", "--screenshot=" + shot.string()},
                                "file://" + empty.string());
    ASSERT_EQ(r.status, 0) << r.err;
    image im;
    ASSERT_EQ(decode_png(read_file(shot), &im), "");
    EXPECT_TRUE(blank(im));
}

}  // namespace
