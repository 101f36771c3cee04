#include "agent/web_reader.h"

#include <gumbo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/process_io.h"
#include "core/text.h"
#include "core/uuid.h"

namespace qv::agent {
namespace {

// ---- DOM to text --------------------------------------------------------------------------

struct GumboOutputFree {
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using GumboDoc = std::unique_ptr<GumboOutput, GumboOutputFree>;

bool is_skipped(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
        case GUMBO_TAG_INPUT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_SELECT: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_CANVAS: case GUMBO_TAG_VIDEO:
        case GUMBO_TAG_AUDIO:
            return true;
        default:
            return false;
    }
}

// Line breaks an element asks for before and after itself: two for a paragraph, one for any
// other block box.
int block_breaks(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P:
            return 2;
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_CENTER: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_DIR: case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM:
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
        case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_LI: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL:
        case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE:
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_TR: case GUMBO_TAG_UL:
            return 1;
        default:
            return 0;
    }
}

bool is_cell(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT &&
           (node->v.element.tag == GUMBO_TAG_TD || node->v.element.tag == GUMBO_TAG_TH);
}

// Hidden by attribute or by an inline style; style sheets are not evaluated.
bool is_hidden(const GumboElement& el) {
    if (gumbo_get_attribute(&el.attributes, "hidden")) return true;
    const GumboAttribute* style = gumbo_get_attribute(&el.attributes, "style");
    if (!style) return false;
    std::string compact;
    for (char c : std::string_view(style->value))
        if (c != ' ' && c != '\t') compact += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return compact.find("display:none") != std::string::npos ||
           compact.find("visibility:hidden") != std::string::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Builds the text: blanks collapse to one space that never starts or ends a line, and the
// line breaks blocks ask for merge into the largest count between two pieces of text.
class TextSink {
public:
    void text(std::string_view s) {
        for (char c : s) {
            if (is_blank(c)) {
                space_ = true;
                continue;
            }
            put(c);
        }
    }
    // Text inside <pre>: kept as written.
    void literal(std::string_view s) {
        for (char c : s) {
            if (c == '\n') {
                newline();
            } else {
                space_ = false;
                put(c);
            }
        }
    }
    void newline() {
        flush_breaks();
        space_ = false;
        out_ += '\n';
    }
    void tab() {
        flush_breaks();
        space_ = false;
        out_ += '\t';
    }
    void breaks(int n) {
        breaks_ = std::max(breaks_, n);
        space_ = false;
    }
    std::string take() { return std::move(out_); }

private:
    void flush_breaks() {
        if (breaks_ > 0 && !out_.empty()) {
            // Breaks meet a newline already written (a <br>, a line of <pre>) as one run.
            std::size_t have = 0;
            while (have < out_.size() && out_[out_.size() - 1 - have] == '\n') ++have;
            if (have < static_cast<std::size_t>(breaks_)) out_.append(breaks_ - have, '\n');
        }
        breaks_ = 0;
    }
    void put(char c) {
        bool had_breaks = breaks_ > 0;
        flush_breaks();
        bool line_start = out_.empty() || out_.back() == '\n' || out_.back() == '\t';
        if (space_ && !had_breaks && !line_start) out_ += ' ';
        space_ = false;
        out_ += c;
    }

    std::string out_;
    int breaks_ = 0;
    bool space_ = false;
};

const GumboNode* find_body(const GumboNode* root) {
    if (root->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboVector& kids = root->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_BODY) return kid;
    }
    return nullptr;
}

bool next_sibling_is_cell(const GumboNode* node) {
    const GumboNode* parent = node->parent;
    if (!parent || parent->type != GUMBO_NODE_ELEMENT) return false;
    const GumboVector& kids = parent->v.element.children;
    for (unsigned i = node->index_within_parent + 1; i < kids.length; ++i)
        if (is_cell(static_cast<const GumboNode*>(kids.data[i]))) return true;
    return false;
}

// gumbo's time grows with the square of the nesting depth, and a page's scripts can nest as
// deep as they like; the browser's own parser stops at 512. The DOM is cut where it passes
// this depth. The count trusts the serialised DOM to close every element that is not void.
constexpr std::size_t kMaxDepth = 1500;

// `name` in lower case.
bool is_void_tag(std::string_view name) {
    static constexpr std::array<std::string_view, 14> kVoid = {"area", "base", "br",    "col",  "embed", "hr",   "img",
                                                               "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

std::string_view within_depth(std::string_view html) {
    std::size_t depth = 0;
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        auto at = html.find(end, i);
        i = at == std::string_view::npos ? html.size() : at + end.size();
    };
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            skip_past("-->");
            continue;
        }
        if (html.substr(i, 2) == "</") {
            if (depth > 0) --depth;
            skip_past(">");
            continue;
        }
        std::size_t name_end = i + 1;
        while (name_end < html.size() && (std::isalnum(static_cast<unsigned char>(html[name_end])) || html[name_end] == '-'))
            ++name_end;
        std::string name = to_lower_ascii(html.substr(i + 1, name_end - i - 1));
        std::size_t tag_start = i;
        skip_past(">");
        if (name.empty() || is_void_tag(name) || html.substr(0, i).ends_with("/>")) continue;
        // Raw text: its "<" opens nothing.
        if (name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp") {
            skip_past("</" + name);
            skip_past(">");
            continue;
        }
        if (++depth > kMaxDepth) return html.substr(0, tag_start);
    }
    return html;
}

// ---- the browser ---------------------------------------------------------------------------

// The DOM a read may print; a page beyond it is cut (gumbo still parses the prefix).
constexpr std::size_t kMaxDomBytes = 32u << 20;
// What of the browser's standard error an error text carries.
constexpr std::size_t kMaxErrorBytes = 600;

std::string_view failure_prefix(ReadMode mode) {
    return mode == ReadMode::Foreground ? "Safari automation failed" : "Safari background fetch failed";
}

// The browser's own line for a navigation that failed ("Page load failed: net::ERR_..."): it
// still exits 0 with an empty document, which must not read as a blank page.
std::optional<std::string> page_load_failure(std::string_view err) {
    constexpr std::string_view kMark = "Page load failed: ";
    auto at = err.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    auto end = err.find('\n', at);
    return std::string(trim(err.substr(at, end == std::string_view::npos ? end : end - at)));
}

class ProfileDir {
public:
    explicit ProfileDir(std::filesystem::path path) : path_(std::move(path)) {}
    ProfileDir(const ProfileDir&) = delete;
    ProfileDir& operator=(const ProfileDir&) = delete;
    ~ProfileDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) log("[web] remove profile {}: {}", path_.string(), ec.message());
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::mutex g_reader_mutex;
std::shared_ptr<WebReader> g_reader;

}  // namespace

std::string page_text(std::string_view html) {
    html = within_depth(html);
    GumboDoc doc(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
    if (!doc) return {};
    const GumboNode* body = find_body(doc->root);
    if (!body) return {};

    // An explicit stack: a page's nesting depth must not decide our stack depth.
    struct Frame {
        const GumboNode* node;
        unsigned next_child = 0;
    };
    TextSink sink;
    int pre_depth = 0;
    std::vector<Frame> stack{{body}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& kids = top.node->v.element.children;
        if (top.next_child == kids.length) {
            const GumboNode* done = top.node;
            stack.pop_back();
            GumboTag tag = done->v.element.tag;
            if (tag == GUMBO_TAG_PRE) --pre_depth;
            if (int n = block_breaks(tag)) sink.breaks(n);
            if (is_cell(done) && next_sibling_is_cell(done)) sink.tab();
            continue;
        }
        const auto* kid = static_cast<const GumboNode*>(kids.data[top.next_child++]);
        switch (kid->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                if (pre_depth > 0) sink.literal(kid->v.text.text);
                else sink.text(kid->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& el = kid->v.element;
                if (is_skipped(el.tag) || is_hidden(el)) break;
                if (el.tag == GUMBO_TAG_BR) {
                    sink.newline();
                    break;
                }
                if (int n = block_breaks(el.tag)) sink.breaks(n);
                if (el.tag == GUMBO_TAG_PRE) ++pre_depth;
                stack.push_back({kid});
                break;
            }
            default:   // comments, documents, templates
                break;
        }
    }
    return sink.take();
}

Result<std::string> ChromiumReader::read(const PageRead& request) {
    const auto prefix = failure_prefix(request.mode);
    std::filesystem::path root = options_.profile_root;
    if (root.empty()) {
        std::error_code ec;
        root = std::filesystem::temp_directory_path(ec);
        if (ec) return failf("{}: temporary folder: {}", prefix, ec.message());
    }
    ProfileDir profile(root / ("qv-web-" + new_uuid_v4()));
    if (auto made = create_private_dir(profile.path()); !made)
        return failf("{}: {}", prefix, made.error().message());

    // A budget of 0 leaves this browser waiting for ever.
    auto budget = std::max(request.budget, std::chrono::milliseconds(1));
    SpawnOptions spawn;
    spawn.argv = {options_.program, "--headless", "--disable-gpu", "--no-first-run",
                  // The browser's own calls home (updates, field trials, sync) would reach hosts
                  // nobody configured, and slow every read down.
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-extensions"};
    // The browser's sandbox refuses to start as root; only then does it go.
    if (::geteuid() == 0) spawn.argv.push_back("--no-sandbox");
    spawn.argv.push_back("--user-data-dir=" + profile.path().string());
    spawn.argv.push_back(fmt::format("--virtual-time-budget={}", budget.count()));
    spawn.argv.push_back("--dump-dom");
    spawn.argv.push_back(request.url);
    // Its own group, so a stuck browser goes with every helper process it started.
    spawn.new_process_group = true;
    // What the browser keeps outside its profile (certificate store, caches) goes into the
    // profile too, so a read leaves nothing in the user's home.
    const std::string home = profile.path().string();
    spawn.env_set = {{"HOME", home}, {"XDG_CONFIG_HOME", home}, {"XDG_CACHE_HOME", home}, {"XDG_DATA_HOME", home}};

    auto proc = Process::spawn(spawn);
    if (!proc) return failf("{}: {}", prefix, proc.error().message());
    const pid_t group = proc->pid();
    auto deadline = std::chrono::steady_clock::now() + options_.wall_limit;
    std::string dom;
    bool cut = false;
    auto pumped = pump_pipes(*proc, {}, deadline, [&](std::string_view chunk) {
        if (dom.size() + chunk.size() > kMaxDomBytes) {
            dom.append(chunk.substr(0, kMaxDomBytes - dom.size()));
            cut = true;
        } else {
            dom.append(chunk);
        }
    });
    bool timed_out = !pumped || pumped->timed_out;
    std::optional<ExitStatus> status;
    if (!timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        status = proc->wait_for(std::max(left, std::chrono::milliseconds(0)));
    }
    // The leader is unreaped (or its group still holds the id), so the group id is still ours.
    ::kill(-group, SIGKILL);
    if (!status) proc->kill_and_wait();
    if (!pumped) return failf("{}: {}", prefix, pumped.error().message());
    if (timed_out || !status)
        return failf("Safari error: no page after {} s", options_.wall_limit.count() / 1000);
    std::string_view err = pumped->err;
    if (!status->success()) {
        std::string detail = sanitize_utf8(trim(utf8_tail(err, kMaxErrorBytes)));
        if (detail.empty()) detail = fmt::format("the browser exited with status {}", status->code);
        return failf("Safari error: {}", detail);
    }
    if (dom.empty()) {
        if (auto failure = page_load_failure(err)) return failf("Safari error: {}", *failure);
    }
    if (cut) QV_DEBUG("[web] DOM cut at {} bytes", kMaxDomBytes);
    return page_text(sanitize_utf8(dom));
}

std::shared_ptr<WebReader> web_reader() {
    std::lock_guard lock(g_reader_mutex);
    if (!g_reader) g_reader = std::make_shared<ChromiumReader>();
    return g_reader;
}

void set_web_reader(std::shared_ptr<WebReader> reader) {
    std::lock_guard lock(g_reader_mutex);
    g_reader = std::move(reader);
}

}  // namespace qv::agent
