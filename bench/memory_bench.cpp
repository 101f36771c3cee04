// The fact store on a grown memory of 10,000 facts: the ranked prompt context of a live answer
// (8 terms, budget 1800; target p95 under 50 ms) and the start-up decay and cap pass (target
// under 300 ms). Knowledge domains: live detection over 500 domains of 20 keywords on 4 KB of
// text (target under 5 ms), and the build of an unchanged 200-fact entity (no model request;
// target under 2 ms). Prep documents: the chunker on 10 and 20 MB (linear: the same MB/s), staging
// a 1 MB text (target under 150 ms) and packing 20 documents of 30 chunks for a query (target
// under 20 ms). The document converter: the text of a 317 KB HTML manual of about 15,000 tags
// (target under 50 ms), of a Word and an OpenDocument file of 2,000 paragraphs (target under
// 100 ms each), and a 1 MB Latin-1 text decoded (target under 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/time.h"
#include "db/database.h"
#include "db/preps.h"
#include "llm/shared_engine.h"
#include "memory/domains.h"
#include "memory/chunker.h"
#include "memory/fact_store.h"
#include "memory/prep_documents.h"
#include "memory/textutil.h"
#include "support/document_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFacts = 10000;
constexpr int kAttributesPerEntity = 10;   // 1,000 entities
constexpr int kEntitiesPerParent = 20;     // every entity below one of 50 companies

const char* const kWords[] = {"pricing", "renewal", "budget",  "roadmap", "security", "migration",
                              "contract", "hiring", "launch", "latency", "support",  "onboarding"};

qv::db::Database bench_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
}

// 10,000 facts the way months of meetings leave them: ages spread over 90 days, a tenth used
// lately, a few locked, confidences and importances spread, one parent per entity.
void bench_fill(qv::db::Database& db) {
    const auto now = std::chrono::system_clock::now();
    auto done = db.transaction([&]() -> qv::Status {
        auto st = db.prepare(
            "INSERT INTO facts (id, entity, attribute, value, locked, source, confidence, parent_entity, "
            "last_accessed, access_count, created_at, importance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12)");
        if (!st) return std::unexpected(st.error());
        for (int i = 0; i < kFacts; ++i) {
            const int entity = i / kAttributesPerEntity;
            const auto created = now - std::chrono::hours(24 * (i % 90) + i % 24);
            std::optional<std::string> accessed;
            if (i % 10 == 0) accessed = qv::to_sqlite_utc(now - std::chrono::hours(i % 72));
            st->reset();
            st->bind_all({fmt::format("fact-{:05}", i), fmt::format("Entity {:04}", entity),
                          fmt::format("attribute {}", i % kAttributesPerEntity),
                          fmt::format("the {} plan for {} was agreed with the {} team", kWords[i % 12],
                                      kWords[(i / 12) % 12], kWords[(i / 7) % 12]),
                          i % 50 == 0, i % 3 == 0 ? std::optional<std::string>("meeting") : std::nullopt,
                          0.2 + 0.8 * ((i * 37) % 100) / 100.0,
                          fmt::format("Company {:02}", entity / kEntitiesPerParent),
                          accessed, i % 7, qv::to_sqlite_utc(created), 0.1 + 0.8 * ((i * 53) % 100) / 100.0});
            if (auto r = st->run(); !r) return std::unexpected(r.error());
        }
        for (int c = 0; c < kFacts / kAttributesPerEntity / kEntitiesPerParent; ++c) {
            if (auto r = db.execute("INSERT INTO facts (id, entity, attribute, value) VALUES (?1, ?2, 'industry', "
                                    "'software')",
                                    {fmt::format("company-{:02}", c), fmt::format("Company {:02}", c)});
                !r)
                return std::unexpected(r.error());
        }
        return {};
    });
    if (!done) throw std::runtime_error(done.error().message());
}

double bench_percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A live answer's terms: words of the question and the names in it.
void BM_ContextRanked(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("memory-bench");
    auto db = bench_open(dir.path());
    bench_fill(db);
    qv::memory::LocalFactStore facts(db);
    const std::vector<std::string> terms{"pricing", "renewal", "Entity 0042", "contract",
                                         "budget",  "latency", "Company 03",  "security"};
    auto first = facts.build_context_ranked(terms, 1800);
    if (!first || first->text.empty()) return state.SkipWithError("ranked context came back empty");

    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto ctx = facts.build_context_ranked(terms, 1800);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(ctx);
    }
    state.counters["p50_ms"] = bench_percentile(ms, 0.50);
    state.counters["p95_ms"] = bench_percentile(ms, 0.95);
    state.counters["text_bytes"] = static_cast<double>(first->text.size());
}
BENCHMARK(BM_ContextRanked)->Unit(benchmark::kMillisecond)->Iterations(200);

// Start-up's pass over a fresh copy of the same file each time. Arg: the size cap (500 as at
// start-up, which removes 9,500 facts; 20,000 ages and floors only).
void BM_DecayAndCompact(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("memory-bench");
    const auto templ = dir.path() / "template";
    std::filesystem::create_directories(templ);
    {
        auto db = bench_open(templ);
        bench_fill(db);
    }
    std::size_t removed = 0;
    int round = 0;
    std::optional<qv::db::Database> db;
    for (auto _ : state) {
        state.PauseTiming();
        const auto run_dir = dir.path() / fmt::format("run-{}", round++);
        std::filesystem::create_directories(run_dir);
        std::filesystem::copy_file(templ / "listener.db", run_dir / "listener.db");
        db.emplace(bench_open(run_dir));
        qv::memory::LocalFactStore facts(*db);
        state.ResumeTiming();

        auto n = facts.decay_and_compact(30, static_cast<std::size_t>(state.range(0)), 0.3);

        state.PauseTiming();
        if (!n) return state.SkipWithError(n.error().message().c_str());
        removed = *n;
        db.reset();   // closing checkpoints the log: not part of the pass
        std::filesystem::remove_all(run_dir);
        state.ResumeTiming();
    }
    if (state.range(0) < kFacts && removed == 0) return state.SkipWithError("removed nothing");
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["facts"] = kFacts + kFacts / kAttributesPerEntity / kEntitiesPerParent;
}
BENCHMARK(BM_DecayAndCompact)->Arg(500)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Made-up words of 5 to 10 letters, the same for every run.
std::vector<std::string> bench_vocabulary(std::size_t n) {
    static const char* const kSyllables[] = {"ka", "ro", "min", "tel", "sa", "vor", "qui", "den",
                                             "lu", "par", "ex", "ion", "ba", "stra", "me", "go"};
    std::mt19937 rng(7);
    std::vector<std::string> out;
    while (out.size() < n) {
        std::string w;
        while (w.size() < 5 + rng() % 6) w += kSyllables[rng() % 16];
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
    }
    return out;
}

// 500 domains as the builder makes them: the name, its long part and 18 value words; the text
// is 4 KB of the same vocabulary with a few domain names in it, so some domains light up.
void BM_DetectActiveDomains(benchmark::State& state) {
    const auto words = bench_vocabulary(3000);
    std::mt19937 rng(11);
    std::vector<qv::memory::DomainPack> domains(500);
    for (std::size_t i = 0; i < domains.size(); ++i) {
        auto& d = domains[i];
        d.id = fmt::format("entity:company_{:03}", i);
        d.name = fmt::format("company {:03}", i);
        d.keywords = {d.name, "company"};
        while (d.keywords.size() < 20) d.keywords.push_back(words[rng() % words.size()]);
        d.related_domains = {fmt::format("entity:company_{:03}", (i + 1) % domains.size())};
    }
    std::string text;
    while (text.size() < 4096) {
        text += (rng() % 40 == 0) ? fmt::format("Company {:03}", rng() % 500) : words[rng() % words.size()];
        text += rng() % 9 == 0 ? ". " : " ";
    }
    text.resize(4096);
    std::vector<qv::memory::ActiveDomain> active;
    if (qv::memory::domains::detect_active_domains(text, domains, active).empty())
        return state.SkipWithError("no domain detected");

    for (auto _ : state) benchmark::DoNotOptimize(qv::memory::domains::detect_active_domains(text, domains, active));
    state.counters["keywords"] = 500.0 * 20.0;
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DetectActiveDomains)->Unit(benchmark::kMicrosecond);

// A second build of an entity whose facts did not change: the facts read, hashed and compared
// with the stored hash; nothing is written and no model is asked.
void BM_BuildUnchangedDomain(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("memory-bench");
    auto db = bench_open(dir.path());
    bench_fill(db);
    auto filled = db.transaction([&]() -> qv::Status {
        for (int i = 0; i < 200; ++i) {
            auto r = db.execute("INSERT INTO facts (id, entity, attribute, value, importance) VALUES (?1, 'acme_corp', "
                                "?2, ?3, ?4)",
                                {fmt::format("acme-{:03}", i), fmt::format("attribute {}", i),
                                 fmt::format("the {} plan was agreed with the {} team", kWords[i % 12],
                                             kWords[(i / 12) % 12]),
                                 0.1 + 0.8 * ((i * 53) % 100) / 100.0});
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
    if (!filled) return state.SkipWithError(filled.error().message().c_str());
    const qv::llm::SharedLlmEngine no_model;
    auto first = qv::memory::domains::build_entity_domain(db, no_model, "acme_corp");
    if (!first || !*first) return state.SkipWithError("the first build wrote nothing");

    for (auto _ : state) {
        auto again = qv::memory::domains::build_entity_domain(db, no_model, "acme_corp");
        if (!again || *again) return state.SkipWithError("an unchanged entity was rebuilt");
    }
    state.counters["facts"] = 200;
}
BENCHMARK(BM_BuildUnchangedDomain)->Unit(benchmark::kMicrosecond);

// Document-like text: sentences of 6 to 30 words from a fixed vocabulary, a paragraph break after
// every few, an accented word now and then.
std::string bench_document(std::size_t bytes, unsigned seed) {
    const auto words = bench_vocabulary(2000);
    std::mt19937 rng(seed);
    std::string text;
    text.reserve(bytes + 256);
    while (text.size() < bytes) {
        const auto n = 6 + rng() % 25;
        for (unsigned i = 0; i < n; ++i) {
            if (i) text += ' ';
            text += rng() % 50 == 0 ? "r\u00e9sum\u00e9" : words[rng() % words.size()];
        }
        text += rng() % 6 == 0 ? ".\n\n" : ". ";
    }
    return text;
}

// The staging sizes (9000 bytes, 700 overlap) over 10 and 20 MB.
void BM_ChunkText(benchmark::State& state) {
    const auto text = bench_document(static_cast<std::size_t>(state.range(0)) << 20, 3);
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto out = qv::memory::chunker::chunk_text_with_overlap(text, 9000, 700);
        chunks = out.size();
        benchmark::DoNotOptimize(out);
    }
    if (chunks == 0) return state.SkipWithError("no chunks");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkText)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

// A manual as documentation generators write it: a navigation bar, a style sheet and a script
// in the head, sections of headings, paragraphs, code and tables.
std::string bench_html_manual() {
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Manual</title><style>";
    for (int i = 0; i < 200; ++i) html += fmt::format(".c{0} {{ margin: {0}px; color: #{0:06x} }}\n", i);
    html += "</style><script>window.analytics = {};</script></head><body><nav><ul>";
    for (int i = 0; i < 100; ++i) html += fmt::format("<li><a href=\"#s{0}\">Section {0}</a></li>", i);
    html += "</ul></nav><main>";
    for (int i = 0; html.size() < 317 * 1024; ++i)
        html += fmt::format("<section id=\"s{0}\"><h2>Section {0}</h2><p class=\"c{1}\">Run <code>make install</code> "
                            "&amp; restart the <em>service</em> before the <a href=\"#s{0}\">next step</a>.</p><table>"
                            "<tr><td>option {0}</td><td><code>--flag-{0}</code></td></tr></table></section>",
                            i, i % 200);
    return html + "</main><script>render();</script></body></html>";
}

void bench_convert(benchmark::State& state, const std::string& name, const std::string& bytes, std::string_view probe) {
    qv::test::TempDir dir{"textutil-bench"};
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string ext = path.extension().string().substr(1);
    for (auto _ : state) {
        auto text = qv::memory::textutil::convert_to_text(path, ext);
        if (!text) return state.SkipWithError(text.error().message().c_str());
        if (text->find(probe) == std::string::npos) return state.SkipWithError("the text lost a passage");
        benchmark::DoNotOptimize(text);
    }
    state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1024.0;
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(bytes.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TextOfAnHtmlManual(benchmark::State& state) {
    bench_convert(state, "manual.html", bench_html_manual(), "Run make install & restart the service");
}
BENCHMARK(BM_TextOfAnHtmlManual)->Unit(benchmark::kMillisecond);

std::string bench_paragraph(int i) {
    return fmt::format("Paragraph {} of the renewal terms: support answers within four hours and the price cap "
                       "holds for the second year.",
                       i);
}

void BM_TextOfAWordDocument(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += qv::test::docx_paragraph(bench_paragraph(i));
    bench_convert(state, "terms.docx", qv::test::docx_document(body), bench_paragraph(1999));
}
BENCHMARK(BM_TextOfAWordDocument)->Unit(benchmark::kMillisecond);

void BM_TextOfAnOpenDocument(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "<text:p>" + bench_paragraph(i) + "</text:p>\n";
    bench_convert(state, "terms.odt", qv::test::odt_document(body), bench_paragraph(1999));
}
BENCHMARK(BM_TextOfAnOpenDocument)->Unit(benchmark::kMillisecond);

// As LibreOffice writes RTF: each paragraph's settings spelt out again, its text in a group,
// a footnote every fiftieth paragraph.
void BM_TextOfAnRtfDocument(benchmark::State& state) {
    std::string rtf = "{\\rtf1\\ansi\\deff3\\adeflang1025{\\fonttbl{\\f0\\froman\\fprq2\\fcharset0 Times New Roman;}"
                      "{\\f3\\fswiss\\fprq2\\fcharset0 Liberation Sans;}}{\\colortbl;\\red0\\green0\\blue0;}";
    for (int i = 0; i < 2000; ++i) {
        rtf += "\\pard\\plain \\s0\\rtlch\\af5\\afs24\\alang1081 \\ltrch\\lang1033\\langfe2052\\hich\\af3\\loch\\ql\\ltrpar"
               "{\\loch\n" + bench_paragraph(i) + "}";
        if (i % 50 == 0)
            rtf += "{{\\super \\loch \\chftn{\\*\\footnote \\chftn\\pard\\plain \\s24\\fs20{\\loch\n\\tab Source of "
                   "paragraph " + std::to_string(i) + ".}\n}}\n}";
        rtf += "\n\\par ";
    }
    bench_convert(state, "terms.rtf", rtf + "}", bench_paragraph(1999));
}
BENCHMARK(BM_TextOfAnRtfDocument)->Unit(benchmark::kMillisecond);

void BM_DecodeAMegabyteOfLatin1(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20)) text += "Fran\xE7ois a pr\xE9sent\xE9 le r\xE9sultat \xE0 l'\xE9quipe.\n";
    for (auto _ : state) {
        auto decoded = qv::memory::textutil::decode_text(text);
        if (!decoded || decoded->find("Fran\xC3\xA7ois") == std::string::npos) return state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAMegabyteOfLatin1)->Unit(benchmark::kMillisecond);

// One 1 MB document staged per iteration: counting, hashing, chunking and one transaction.
void BM_StageDocument(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("memory-bench");
    auto db = bench_open(dir.path());
    if (!qv::db::create_meeting_prep(db, "prep", "Renewal", std::nullopt, std::nullopt, std::nullopt))
        return state.SkipWithError("no prep");
    const auto text = bench_document(1 << 20, 5);
    for (auto _ : state) {
        auto doc = qv::memory::prep_documents::stage_document(db, "prep", "batch", "contract.pdf", std::nullopt, text);
        if (!doc) return state.SkipWithError(doc.error().message().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StageDocument)->Unit(benchmark::kMillisecond);

// 20 staged documents of 30 chunks each (about 5 MB), packed for a chat question within a
// 24,000-token budget: every chunk is loaded, the documents ranked, the budget filled.
void BM_PackContext(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("memory-bench");
    auto db = bench_open(dir.path());
    if (!qv::db::create_meeting_prep(db, "prep", "Renewal", std::nullopt, std::nullopt, std::nullopt))
        return state.SkipWithError("no prep");
    for (int d = 0; d < 20; ++d) {
        auto text = bench_document(30 * 7400, 100 + static_cast<unsigned>(d));
        auto name = fmt::format("{} notes {:02}.pdf", kWords[d % 12], d);
        auto doc = qv::memory::prep_documents::stage_document(db, "prep", "batch", name, std::nullopt, text);
        if (!doc) return state.SkipWithError(doc.error().message().c_str());
    }
    auto chunks = db.query("SELECT COUNT(*) FROM prep_document_chunks", {},
                           [](const qv::db::Statement& r) { return r.int64(0); });
    const std::string_view query = "What did the pricing and renewal notes say about the contract?";
    std::size_t packed_docs = 0;
    for (auto _ : state) {
        auto ctx = qv::memory::prep_documents::pack_context(db, "prep", std::nullopt, 24000, query);
        if (!ctx) return state.SkipWithError(ctx.error().message().c_str());
        packed_docs = ctx->document_ids.size();
        benchmark::DoNotOptimize(ctx);
    }
    state.counters["chunks"] = chunks && !chunks->empty() ? static_cast<double>(chunks->front()) : 0.0;
    state.counters["packed_docs"] = static_cast<double>(packed_docs);
}
BENCHMARK(BM_PackContext)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
