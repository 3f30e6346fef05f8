// --report: the HTML page of a real C++ link, rendered by a real browser.
#include "tests/e2e/toolchain_fixture.h"

namespace {

using namespace toolchain_tests;

struct report : toolchain {
  std::string page = root + "/report page.html";

  // A C++ program linked -static through the wrappers, with its page.
  program_result link(const std::string& report_path) {
    write_file(root + "/src dir/p.cpp",
               "#include <iostream>\n#include <map>\n#include <string>\n"
               "int unused_thing(int x) { return x * 3; }\n"
               "int main() { std::map<std::string, int> m; m[\"a\"] = 1; std::cout << m.size() << \"\\n\"; }\n");
    return build("x86_64-w64-mingw32", "g++",
                 {"-O2", "-ffunction-sections", "-fdata-sections", "p.cpp", "-o", root + "/p.exe", "-static",
                  "-Wl,--report=" + report_path},
                 true);
  }

  // What headless chromium makes of the page: its screenshot, or its text
  // once the script ran.
  program_result chromium(const std::vector<std::string>& how, const std::string& url) {
    args_t argv{"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--window-size=1200,900", "--user-data-dir=" + root + "/browser"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back(url);
    return run_program(argv);
  }
  std::string url(const std::string& hash = "") { return "file://" + page + hash; }
};

TEST_P(report, APageABrowserShows) {
  if (!have_tool("chromium") || !have_tool("python3")) GTEST_SKIP() << "chromium or python3 is not installed";
  program_result r = link(page);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string html = read_file(page);
  // Self-contained: nothing fetched from anywhere.
  for (const char* outside : {"http:", "https:", "<script src", "<link", "@import"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  // The largest library heads the table.
  size_t first_row = html.find("<tr><td>");
  ASSERT_NE(first_row, std::string::npos);
  EXPECT_NE(html.substr(first_row, html.find("</td>", first_row) - first_row).find("libstdc++.a"), std::string::npos);

  // The treemaps' rectangles fill the screenshot with colour.
  std::string shot = root + "/shot.png";
  program_result s = chromium({"--screenshot=" + shot}, url());
  ASSERT_TRUE(fs::exists(shot)) << s.err;
  program_result colours = run_program({"python3", std::string(SOURCE_DIR) + "/tests/support/png_colors.py", shot});
  ASSERT_EQ(colours.status, 0) << colours.err;
  std::istringstream counts(colours.out);
  unsigned long coloured = 0, total = 0, hues = 0;
  counts >> coloured >> total >> hues;
  EXPECT_GT(coloured * 10, total) << colours.out;  // a tenth of the window at least
  EXPECT_GE(hues, 4u) << colours.out;              // a colour per library

  // A section's chain, as a click shows it: where it starts, then each step.
  program_result dom = chromium({"--dump-dom"}, url("#why=.text.startup.main"));
  EXPECT_NE(dom.out.find("<pre class=\"chain\">root main: called by the runtime's start-up code\n.text.startup.main ("),
            std::string::npos);
  dom = chromium({"--dump-dom"}, url("#why=.text$_Z12unused_thingi"));
  EXPECT_NE(dom.out.find("<pre class=\"chain\">removed: nothing reaches it</pre>"), std::string::npos);
  EXPECT_NE(dom.out.find("id=\"after\""), std::string::npos);
}

// A page that cannot be written costs the link nothing but one line.
TEST_P(report, AnUnwritablePathLinksAllTheSame) {
  std::string missing = root + "/no such folder/page.html";
  program_result r = link(missing);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sectrim: the report cannot be written to " + missing + ": No such file or directory\n");
  EXPECT_TRUE(fs::exists(root + "/p.exe"));
}

WITH_BOTH_LINKERS(report);

}  // namespace
