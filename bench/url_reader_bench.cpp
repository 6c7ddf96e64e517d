// The web page reader on a 5 MB HTML page: the HTML to Markdown conversion against Debian's
// `python3 -m html2text` on the same file (fastest of three runs each), and the peak memory of
// one whole tool call (download from a loopback server, decoding, conversion, the cached page)
// against the page's size. Targets: at least 5 times faster, peak under 4 times the page.
//
//   url_reader_bench [page.html]     (without a file, a page of documentation-like sections)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/tools/url_reader.hpp"
#include "platform/allocator.hpp"
#include "platform/web/html_markdown.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string(field).size(), nullptr) / 1024.0;
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sections as documentation sites write them: headings, paragraphs with inline markup and links,
// lists, a table, a code block, wrapped in the usual navigation and scripts.
std::string make_page(std::size_t target) {
  std::string page =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Reference manual</title>"
      "<link rel=\"stylesheet\" href=\"/s.css\"><script>window.dataLayer=[];</script></head><body>"
      "<nav class=\"top\"><ul><li><a href=\"/\">Home</a></li><li><a href=\"/docs\">Docs</a></li></ul></nav><main>";
  for (int n = 0; page.size() < target; ++n) {
    const std::string k = std::to_string(n);
    page += "<section id=\"s" + k + "\"><h2>Section " + k + ": configuring the <code>widget_" + k +
            "</code></h2>\n<p class=\"lead\">The <strong>widget</strong> reads its settings from "
            "<a href=\"/docs/config#w" + k + "\">the configuration file</a> at start-up; values given on the "
            "command line win over the file, and <em>environment variables</em> win over both.</p>\n"
            "<ul>\n  <li>Use <code>--level=" + k + "</code> to raise the level.</li>\n  <li>Nested options:\n"
            "    <ol><li>first &amp; foremost</li><li>second&nbsp;choice</li></ol></li>\n</ul>\n"
            "<table class=\"opts\"><thead><tr><th>Option</th><th>Default</th><th>Meaning</th></tr></thead><tbody>"
            "<tr><td><code>size</code></td><td>" + k + "</td><td>How many &lt;items&gt; to keep</td></tr>"
            "<tr><td><code>mode</code></td><td>fast</td><td>One of <i>fast</i>, <i>safe</i></td></tr></tbody></table>\n"
            "<pre><code class=\"language-python\">def widget_" + k + "(x):\n    return x * " + k +
            "\n</code></pre>\n<blockquote><p>Note: changed in version " + k + ".</p></blockquote>"
            "<div class=\"ad\"><script>track(" + k + ")</script><img src=\"/i/" + k + ".png\" alt=\"diagram " + k +
            "\"></div></section>\n";
  }
  page += "</main><footer><p>&copy; Example</p></footer></body></html>\n";
  return page;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs a shell command, returning its wall time, or a negative number when it failed.
double timed_command(const std::string& command) {
  const auto t = Clock::now();
  const int rc = std::system(command.c_str());
  const double s = seconds_since(t);
  return rc == 0 ? s : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();
  const fs::path dir = fs::temp_directory_path() / ("zembra-url-reader-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string page;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    page = ss.str();
  } else {
    page = make_page(5 * 1000 * 1000);
  }
  const fs::path file = dir / "page.html";
  std::ofstream(file, std::ios::binary) << page;
  const double page_mb = static_cast<double>(page.size()) / (1024.0 * 1024.0);
  std::printf("page: %zu bytes (%.2f MB)\n", page.size(), page_mb);

  // Conversion speed: ours in-process, html2text as the command a user would run.
  double ours = 1e9;
  std::size_t md_size = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    const std::string md = platform::html::to_markdown(page);
    ours = std::min(ours, seconds_since(t));
    md_size = md.size();
  }
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  double theirs = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double s = timed_command(python + " -m html2text " + file.string() + " utf-8 > " + (dir / "h2t.md").string());
    if (s < 0) {
      std::printf("html2text: failed to run (is python3-html2text installed?)\n");
      theirs = -1;
      break;
    }
    theirs = std::min(theirs, s);
  }
  std::printf("to_markdown: %.3f s (%zu bytes of Markdown)\n", ours, md_size);
  if (theirs > 0) std::printf("html2text:   %.3f s -> ours is %.1fx faster (target >= 5x)\n", theirs, theirs / ours);

  // Peak memory of one tool call, the page served from a loopback server in another process.
  const int port = 18000 + static_cast<int>(getpid() % 2000);
  std::fflush(stdout);  // the child must not print what is still buffered
  const pid_t server = fork();
  if (server == 0) {
    const std::string p = std::to_string(port);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp(python.c_str(), python.c_str(), "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory",
           dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page.html";
  std::string probe;
  for (int i = 0; i < 100; ++i) {
    probe = zembra::ai::tools::url_reader(nlohmann::ordered_json(url + "?probe"), true, 0, 10);
    if (probe.find("ERROR:") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  page.clear();
  page.shrink_to_fit();
  const double before = status_mb("VmRSS:");
  reset_peak();
  const std::string result = zembra::ai::tools::url_reader(nlohmann::ordered_json(url), false, 0, 10000);
  const double peak = status_mb("VmHWM:");
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  if (result.find("ERROR:") != std::string::npos) {
    std::printf("tool call failed: %s\n", result.substr(0, 300).c_str());
    return 1;
  }
  const double used = peak - before;
  std::printf("tool call: peak %.1f MB above the %.1f MB before it = %.2fx the page (target < 4x)\n", used, before,
              used / page_mb);
  return 0;
}
