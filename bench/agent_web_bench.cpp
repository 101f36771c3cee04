// Web reading: the text of a 1 MB page from its DOM (target under 50 ms; also one written with
// optional end tags under responsive rules), and five page reads
// at once through the real headless Chromium against a loopback server of a 1 MB page (target
// under 12 s on two cores: run under `taskset -c 0,1`). Each read checks it got the page's last
// words, and the run fails when a profile folder is left.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/web_reader.h"
#include "core/html_text.h"
#include "core/log.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace {

// About 1 MB of an ordinary article page: headings, paragraphs with links, lists, a table and
// inline scripts, nested a few levels.
std::string megabyte_page() {
    std::string html = "<!doctype html><html><head><meta charset=utf-8><title>Report</title>"
                       "<style>p{margin:0}</style></head><body><nav><ul><li>Home</li><li>News</li></ul></nav><main>";
    for (int i = 0; html.size() < (1u << 20); ++i) {
        html += fmt::format(
            "<section><h2>Section {0}</h2><div class=row><div class=col><p>Revenue in region {0} rose "
            "<a href=\"/r/{0}\">{0} percent</a> while costs fell; the board said the quarter was "
            "<em>better than expected</em> and raised its outlook.</p><ul><li>Item one of {0}</li><li>Item two "
            "of {0}</li></ul><table><tr><td>Q{0}</td><td>{0}.5</td><td>up</td></tr></table>"
            "<script>window.v{0} = {0};</script></div></div></section>",
            i);
    }
    return html + "<p>last words</p></main></body></html>";
}

// The lean parse the reader uses, and the whole page through gumbo beside it; both must give
// the same text.
void BM_PageTextOfOneMegabyte(benchmark::State& state) {
    const std::string html = megabyte_page();
    const auto parse = state.range(0) ? qv::HtmlParse::Lean : qv::HtmlParse::Whole;
    if (qv::html_to_text(html, parse) != qv::html_to_text(html, qv::HtmlParse::Whole))
        return state.SkipWithError("the lean text differs from the whole parse's");
    for (auto _ : state) {
        auto text = qv::html_to_text(html, parse);
        if (!text.ends_with("last words")) return state.SkipWithError("the text lost its end");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_PageTextOfOneMegabyte)->ArgName("lean")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// About 1 MB written with optional end tags (paragraphs, items, rows, terms), under a sheet of
// responsive rules: the nesting scan and the media queries on a page that keeps every line.
void BM_PageTextOfOneMegabyteUnclosed(benchmark::State& state) {
    std::string html = "<style>.hidden{display:none}@media (min-width: 768px){.md\\:block{display:block}}"
                       "@media screen and (max-width: 300px){.n{display:none}}</style><div class=\"hidden md:block\">";
    for (int i = 0; html.size() < (1u << 20); ++i)
        html += fmt::format("<p class=n>Paragraph {0}<ul><li>Item {0}<li>Item</ul><table><tr><td>Row {0}<td>cell"
                            "</table><dl><dt>Term {0}<dd>Definition</dl>\n", i);
    html += "<p>last words";
    for (auto _ : state) {
        auto text = qv::html_to_text(html);
        if (!text.ends_with("last words")) return state.SkipWithError("the text lost its end");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_PageTextOfOneMegabyteUnclosed)->Unit(benchmark::kMillisecond);

// `reads` page reads at once, through the reader and its guard.
void parallel_reads(benchmark::State& state, int reads) {
    qv::set_log_to_stderr(false);
    qv::test::FakeLlmServer pages;
    // The double would brotli-compress a "text/..." body afresh for every request (about 2 s for
    // 1 MB, on the same two cores), which no page server does per read; the type in other case
    // is the same to the browser and is sent as it is.
    pages.set_fallback({.body = megabyte_page(), .content_type = "Text/html"});
    qv::test::TempDir profiles{"web-bench"};
    // A generous wall limit: the figure is the point, not the limit.
    qv::agent::ChromiumReader reader({.profile_root = profiles.path(), .wall_limit = std::chrono::seconds(120)});
    // The browsers' own processor time beside the wall: on a shared machine the wall is mostly
    // the wait for a core.
    auto children_cpu_s = [] {
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return s(usage.ru_utime) + s(usage.ru_stime);
    };
    const double cpu_before = children_cpu_s();
    for (auto _ : state) {
        std::vector<std::string> errors(static_cast<std::size_t>(reads));
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < reads; ++i)
                threads.emplace_back([&, i] {
                    // The page host is on loopback: the guard lets it through, every request still passes it.
                    auto text = reader.read({.url = fmt::format("{}/page{}", pages.url(), i),
                                             .budget = std::chrono::milliseconds(5000),
                                             .allow_private = true});
                    if (!text) errors[i] = text.error().message();
                    else if (!text->text.ends_with("last words")) errors[i] = "the page was not read whole";
                });
        }
        for (const auto& e : errors)
            if (!e.empty()) return state.SkipWithError(e.c_str());
    }
    state.counters["browser_cpu_s"] =
        benchmark::Counter(children_cpu_s() - cpu_before, benchmark::Counter::kAvgIterations);
    if (!std::filesystem::is_empty(profiles.path())) state.SkipWithError("a profile folder was left");
}

void BM_FiveParallelReadsOfOneMegabyte(benchmark::State& state) { parallel_reads(state, 5); }
BENCHMARK(BM_FiveParallelReadsOfOneMegabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One read alone: set beside the bare browser's time for the same page, it shows the guard's share.
void BM_OneReadOfOneMegabyte(benchmark::State& state) { parallel_reads(state, 1); }
BENCHMARK(BM_OneReadOfOneMegabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
