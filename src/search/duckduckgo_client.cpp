#include "search/duckduckgo_client.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "common/http.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "search/directory_walk.hpp"
#include "search/html_nesting.hpp"

namespace vantu::search {

namespace {

// A common desktop browser: the HTML endpoint serves other clients a reduced page or none.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

void* allocate(void* /*userdata*/, std::size_t size) { return std::malloc(size); }
void deallocate(void* /*userdata*/, void* pointer) { std::free(pointer); }

// Gumbo's defaults with the allocation named here (so the tree's arrays can be
// swapped before freeing), and no record of parse errors: nothing reads them,
// and a broken page could fill memory with them.
const GumboOptions& parse_options() {
    static const GumboOptions options = [] {
        GumboOptions o = kGumboDefaultOptions;
        o.allocator = allocate;
        o.deallocator = deallocate;
        o.userdata = nullptr;
        o.max_errors = 0;
        return o;
    }();
    return options;
}

// Gumbo frees a tree one call per level. Every node is first made a child of
// the document, with no children of its own, so freeing goes one level deep
// however deep the page nested.
void flatten_for_freeing(GumboOutput* output) {
    GumboVector& top = output->document->v.document.children;
    std::vector<void*> all(top.data, top.data + top.length);
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto* node = static_cast<GumboNode*>(all[i]);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        GumboVector& children = node->v.element.children;
        all.insert(all.end(), children.data, children.data + children.length);
        children.length = 0;
    }
    if (all.size() == top.length) return;
    void** data = static_cast<void**>(std::malloc(all.size() * sizeof(void*)));
    if (data == nullptr) throw std::bad_alloc();
    std::copy(all.begin(), all.end(), data);
    std::free(top.data);
    top.data = data;
    top.length = top.capacity = static_cast<unsigned>(all.size());
}

struct OutputDeleter {
    void operator()(GumboOutput* output) const {
        flatten_for_freeing(output);
        gumbo_destroy_output(&parse_options(), output);
    }
};

std::optional<std::string> attribute(const GumboNode* node, const char* name) {
    if (node->type != GUMBO_NODE_ELEMENT) return std::nullopt;
    const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
    if (found == nullptr) return std::nullopt;
    return std::string(found->value);
}

bool has_class(const GumboNode* node, std::string_view wanted) {
    const std::optional<std::string> classes = attribute(node, "class");
    if (!classes) return false;
    for (const std::string& word : common::split(common::replace_all(*classes, "\t", " "), " ")) {
        if (word == wanted) return true;
    }
    return false;
}

bool is_tag(const GumboNode* node, GumboTag tag) {
    return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

// The children of `node` pushed so that the first is taken first.
void push_children(const GumboVector& children, std::vector<const GumboNode*>& pending) {
    for (unsigned i = children.length; i > 0; --i)
        pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
}

// Every element under `root` in document order; `visit` returning false skips
// what lies inside the element. A page's depth costs memory here, not stack.
template <typename Visit>
void each_element(const GumboNode* root, const Visit& visit) {
    std::vector<const GumboNode*> pending{root};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_DOCUMENT) push_children(node->v.document.children, pending);
        if (node->type == GUMBO_NODE_ELEMENT && visit(node)) push_children(node->v.element.children, pending);
    }
}

const GumboNode* first_with_class(const GumboNode* root, std::string_view wanted) {
    const GumboNode* found = nullptr;
    each_element(root, [&](const GumboNode* node) {
        if (found != nullptr) return false;
        if (has_class(node, wanted)) found = node;
        return found == nullptr;
    });
    return found;
}

void append_text(const GumboNode* root, std::string& out) {
    std::vector<const GumboNode*> pending{root};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA)
            out += node->v.text.text;
        if (node->type == GUMBO_NODE_ELEMENT) push_children(node->v.element.children, pending);
    }
}

// The element's text with runs of white space as one blank.
std::string text_of(const GumboNode* node) {
    std::string raw;
    append_text(node, raw);
    std::string out;
    bool blank = false;
    for (char c : raw) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

bool is_result_block(const GumboNode* node) {
    return has_class(node, "result") && !has_class(node, "result--ad") && !has_class(node, "result--no-result");
}

DuckDuckGoResult read_result(const GumboNode* block, const GumboNode* link) {
    DuckDuckGoResult result;
    result.title = text_of(link);
    if (std::optional<std::string> href = attribute(link, "href")) result.href = unwrap_duckduckgo_redirect(*href);
    if (const GumboNode* snippet = first_with_class(block, "result__snippet")) result.body = text_of(snippet);
    return result;
}

// The hidden fields of a form that has a "Next" button.
std::optional<std::vector<std::pair<std::string, std::string>>> next_page_fields(const GumboNode* form) {
    bool next_button = false;
    std::vector<std::pair<std::string, std::string>> fields;
    each_element(form, [&](const GumboNode* node) {
        if (!is_tag(node, GUMBO_TAG_INPUT)) return true;
        const std::string type = common::to_lower(attribute(node, "type").value_or("text"));
        if (type == "submit" && attribute(node, "value").value_or("") == "Next") next_button = true;
        const std::optional<std::string> name = attribute(node, "name");
        if (type != "submit" && name) fields.emplace_back(*name, attribute(node, "value").value_or(""));
        return false;
    });
    if (!next_button) return std::nullopt;
    return fields;
}

bool is_challenge(const GumboNode* node) {
    if (attribute(node, "id").value_or("") == "challenge-form") return true;
    return is_tag(node, GUMBO_TAG_FORM) && attribute(node, "action").value_or("").find("anomaly") != std::string::npos;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += common::url_encode(name) + "=" + common::url_encode(value);
    }
    return body;
}

}  // namespace

std::string unwrap_duckduckgo_redirect(const std::string& href) {
    const std::size_t marker = href.find("duckduckgo.com/l/?");
    if (marker == std::string::npos) return href;
    const std::string query = href.substr(marker + std::string_view("duckduckgo.com/l/?").size());
    for (const std::string& pair : common::split(query, "&")) {
        if (common::starts_with(pair, "uddg=")) return percent_decode(std::string_view(pair).substr(5));
    }
    return href;
}

namespace {

// The first front part parse_duckduckgo_page tries when it wants a few results;
// each next part is four times as long. A whole page of DuckDuckGo's fits in it.
constexpr std::size_t kFirstFrontBytes = 64 * 1024;

// An element closed by its own end tag in the text, not by the text's end.
bool closed_in_text(const GumboNode* node) { return node->v.element.original_end_tag.length > 0; }

struct ParsedPage {
    DuckDuckGoPage page;
    // Whether the last result's block ends within the text.
    bool last_result_closed = true;
};

// `text`, the whole page or its front, read up to the page's budget of tags.
ParsedPage parse_page(std::string_view text, std::size_t tag_budget) {
    HtmlBounds bounds;
    bounds.max_tags = tag_budget;
    BoundedHtml bounded = bound_html(text, bounds);
    // The parser's one call cannot be interrupted; the user's interrupt is heard on both sides of it.
    check_search_interrupt();
    std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&parse_options(), bounded.html.data(), bounded.html.size()));
    check_search_interrupt();
    ParsedPage parsed;
    DuckDuckGoPage& page = parsed.page;
    page.tag_limit_reached = bounded.tag_limit_reached;
    each_element(output->document, [&](const GumboNode* node) {
        if (is_challenge(node)) page.bot_challenge = true;
        if (is_result_block(node)) {
            if (const GumboNode* link = first_with_class(node, "result__a")) {
                page.results.push_back(read_result(node, link));
                parsed.last_result_closed = closed_in_text(node);
            }
            return false;
        }
        if (is_tag(node, GUMBO_TAG_FORM) && !page.next_form) {
            page.next_form = next_page_fields(node);
            return false;
        }
        return true;
    });
    return parsed;
}

// The results a front of a page holds whole: all but a last one it cut short.
std::size_t whole_results(const ParsedPage& parsed) {
    return parsed.page.results.size() - (parsed.last_result_closed ? 0 : 1);
}

// The page without what its cut end may have spoiled: a last result cut short,
// and the next-page form (paging ends at a cut page).
DuckDuckGoPage cut_short(ParsedPage parsed) {
    parsed.page.results.resize(whole_results(parsed));
    parsed.page.next_form.reset();
    return std::move(parsed.page);
}

}  // namespace

DuckDuckGoPage parse_duckduckgo_page(std::string_view html, std::optional<std::size_t> wanted, bool cut) {
    const std::size_t tag_budget = html_tag_budget(html.size());
    for (std::size_t front = kFirstFrontBytes; wanted && front < html.size(); front *= 4) {
        ParsedPage parsed = parse_page(html.substr(0, front), tag_budget);
        if (whole_results(parsed) >= *wanted) {
            parsed.page.results.resize(*wanted);
            parsed.page.next_form.reset();
            return std::move(parsed.page);
        }
        // A longer front ends at the same tag.
        if (parsed.page.tag_limit_reached) return cut_short(std::move(parsed));
    }
    ParsedPage parsed = parse_page(html, tag_budget);
    if (cut || parsed.page.tag_limit_reached) return cut_short(std::move(parsed));
    return std::move(parsed.page);
}

DuckDuckGoClient::DuckDuckGoClient(std::string base_url) : base_url_(std::move(base_url)) {}

DuckDuckGoSearch DuckDuckGoClient::text(const std::string& query, std::optional<long long> max_results) const {
    DuckDuckGoSearch search;
    std::vector<DuckDuckGoResult>& collected = search.results;
    if (max_results && *max_results <= 0) return search;
    std::vector<std::pair<std::string, std::string>> fields = {{"q", query}};
    std::size_t collected_bytes = 0;
    for (int page_number = 1;; ++page_number) {
        const bool first = page_number == 1;
        common::HttpRequest request;
        request.method = "POST";
        // Every page goes to our own endpoint, never to an address a page names.
        request.url = base_url_ + "/html/";
        request.headers = {{"User-Agent", kUserAgent},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"Referer", base_url_ + "/"}};
        request.body = form_body(fields);
        request.timeout = kDuckduckgoPageTimeoutSeconds;
        request.max_body_bytes = kWebBodyLimitBytes;
        request.keep_body_up_to_limit = true;
        const common::HttpResponse response = common::http_request(request);
        if (!response.error.empty()) {
            if (first) throw DuckDuckGoError(response.error);
            break;
        }
        std::optional<std::size_t> wanted;
        if (max_results) wanted = static_cast<std::size_t>(*max_results) - collected.size();
        const DuckDuckGoPage page = response.status == 200
                                        ? parse_duckduckgo_page(response.body, wanted, response.body_too_large)
                                        : DuckDuckGoPage{};
        const bool refused = response.status != 200 || (page.results.empty() && page.bot_challenge);
        if (refused) {
            if (first)
                throw DuckDuckGoError("DuckDuckGo refused the search (status " + std::to_string(response.status) + ")");
            break;
        }
        // Short of the results wanted, the page was read to its end: a cut one misses results.
        if (!wanted || page.results.size() < *wanted) {
            if (page.tag_limit_reached) search.page_tags_cut = true;
            else if (response.body_too_large) search.page_cut = true;
        }
        for (const DuckDuckGoResult& result : page.results) {
            collected_bytes += result.title.size() + result.href.value_or("").size() + result.body.size() +
                               kDuckduckgoResultOverheadBytes;
            if (collected_bytes > kMaxDuckduckgoResultBytes) {
                search.results_cut = true;
                break;
            }
            collected.push_back(result);
        }
        if (search.results_cut || !max_results || collected.size() >= static_cast<std::size_t>(*max_results) ||
            !page.next_form || page.results.empty()) {
            break;
        }
        if (page_number == kMaxDuckduckgoPages) {
            search.page_limit_reached = true;
            break;
        }
        fields = *page.next_form;
    }
    if (max_results && collected.size() > static_cast<std::size_t>(*max_results)) collected.resize(*max_results);
    return search;
}

}  // namespace vantu::search
