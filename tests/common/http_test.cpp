/*
 * Drives the SSE parser on bytes in memory, then the HTTP client and its event stream against a
 * real server on the loopback address. The parser tests cut the same payload in different places
 * and compare the events as text. The network tests register handlers on a LocalServer, send a
 * request to its url() and look at the status, body, events and error that come back. Handlers
 * that must stall wait in hold(), which the test, the server's end or a lost client ends. The
 * interrupt tests use a process-wide pending flag, so they also check that it is cleared when they
 * are done.
 */
#include "common/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/interrupt.hpp"
#include "fakes/peak_memory.hpp"

namespace vantu::common {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- SseParser

std::vector<SseEvent> parse_in_pieces(std::string_view payload, const std::vector<size_t>& cuts) {
    // The cuts are end offsets into the payload and must rise, since each piece starts where the
    // one before ended. With the cut {3}, "data: a" is fed as "dat" and then "a: a"; without cuts
    // it goes in as one piece.
    SseParser parser;
    std::vector<SseEvent> events;
    size_t start = 0;
    auto take = [&](size_t end) {
        for (auto& e : parser.feed(payload.substr(start, end - start))) events.push_back(std::move(e));
        start = end;
    };
    for (size_t cut : cuts) take(cut);
    take(payload.size());
    // An event whose closing blank line never came is still inside the parser here; without this
    // call the "no final blank line" case would lose its only event.
    if (auto last = parser.finish()) events.push_back(std::move(*last));
    return events;
}

// Flattens the events to one string, so that a failed comparison shows them all. An event without
// a name or an id leaves that place empty: data "a" alone gives "[|a|]".
std::string describe(const std::vector<SseEvent>& events) {
    std::ostringstream out;
    for (const auto& e : events) out << "[" << e.event << "|" << e.data << "|" << e.id << "]";
    return out.str();
}

// Every way of cutting the payload once, and byte by byte, gives the events of the whole.
void expect_same_events_at_every_cut(std::string_view payload, const std::string& expected) {
    // The uncut payload is checked against the expected text first, so a failure here is a parsing
    // error, and a failure further down is one of keeping state between feeds.
    EXPECT_EQ(describe(parse_in_pieces(payload, {})), expected);
    for (size_t cut = 1; cut < payload.size(); ++cut)
        ASSERT_EQ(describe(parse_in_pieces(payload, {cut})), expected) << "cut at " << cut;
    // Pairs of cuts grow with the square of the length, so they are tried only up to 120 bytes.
    // They catch what one cut cannot: a middle piece that neither starts nor ends the payload,
    // such as a lone "\n" between two others.
    for (size_t a = 1; a + 1 < payload.size() && payload.size() <= 120; ++a)
        for (size_t b = a + 1; b < payload.size(); ++b)
            ASSERT_EQ(describe(parse_in_pieces(payload, {a, b})), expected) << "cuts " << a << "," << b;
    std::vector<size_t> every;
    for (size_t i = 1; i < payload.size(); ++i) every.push_back(i);
    EXPECT_EQ(describe(parse_in_pieces(payload, every)), expected);
}

TEST(SseParser, EventsAreTheSameWhereverTheBytesAreCut) {
    struct Case {
        const char* name;
        std::string payload;
        std::string expected;
    };
    // The line endings are the hard part once the bytes are cut. A "\r" at the end of one piece
    // may be a whole line ending or the first half of "\r\n"; reading the "\n" of the next piece
    // as a second ending would make a blank line and end the event too early.
    const std::vector<Case> cases = {
        {"lf", "data: a\n\ndata: b\n\n", "[|a|][|b|]"},
        {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", "[|a|][|b|]"},
        {"cr", "data: a\r\rdata: b\r\r", "[|a|][|b|]"},
        {"mixed endings", "data: a\r\n\ndata: b\n\r\n", "[|a|][|b|]"},
        {"no space after colon", "data:x\n\ndata: y\n\n", "[|x|][|y|]"},
        {"only the first space goes", "data:  two\n\n", "[| two|]"},
        {"multi-line data", "data: one\ndata: two\r\ndata:three\n\n", "[|one\ntwo\nthree|]"},
        {"empty data line", "data\ndata: x\n\n", "[|\nx|]"},
        {"event and id", "event: message_start\nid: 7\ndata: {}\n\n", "[message_start|{}|7]"},
        {"comments ignored", ": keep-alive\n\n:x\ndata: a\n: mid\n\n", "[|a|]"},
        {"unknown fields ignored", "retry: 10\nfoo: bar\ndata: a\n\n", "[|a|]"},
        {"blank lines alone give nothing", "\n\n\r\n\r\r", ""},
        {"no final blank line", "event: message_stop\ndata: {\"type\": \"message_stop\"}",
         "[message_stop|{\"type\": \"message_stop\"}|]"},
        {"done marker", "data: {\"a\":1}\n\ndata: [DONE]\n\n", "[|{\"a\":1}|][|[DONE]|]"},
        {"utf8 passes through", "data: h\xc3\xa9llo \xe2\x9c\x93\n\n", "[|h\xc3\xa9llo \xe2\x9c\x93|]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_events_at_every_cut(c.payload, c.expected);
    }
}

TEST(SseParser, RecordedStreamsParseAlikeWhateverTheChunking) {
    // The expected text is the parser's own reading of the whole recording, so this checks
    // agreement between chunkings and not the content. The checks on the number of events and on
    // their data keep a parser that gives nothing from passing.
    for (const char* name :
         {"anthropic-text.sse", "openai-chat-parallel-tool-calls.sse", "anthropic-tool-use-max-tokens-padded.sse"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(VANTU_FIXTURES_DIR) + "/sse/" + name, std::ios::binary);
        ASSERT_TRUE(in) << "missing fixture";
        const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto whole = parse_in_pieces(payload, {});
        ASSERT_GT(whole.size(), 3u);
        for (const auto& e : whole) EXPECT_FALSE(e.data.empty());
        const std::string expected = describe(whole);
        for (size_t cut = 1; cut < payload.size(); ++cut)
            ASSERT_EQ(describe(parse_in_pieces(payload, {cut})), expected) << "cut at " << cut;
        std::vector<size_t> every;
        for (size_t i = 1; i < payload.size(); ++i) every.push_back(i);
        EXPECT_EQ(describe(parse_in_pieces(payload, every)), expected);
    }
}

TEST(SseParser, HalfEventIsGivenOnlyByFinish) {
    // A single line ending closes the data line but not the event, so feed() gives nothing yet.
    // The first finish() hands the event over and empties the parser, which is why the second has
    // nothing to give.
    SseParser parser;
    EXPECT_TRUE(parser.feed("data: a\n").empty());
    auto last = parser.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, "a");
    EXPECT_FALSE(parser.finish());
}

// A line, or an event of many lines, that never ends is held only up to the
// limit: past it the parser gives nothing more. Events that end free their bytes,
// so a stream of many short events never reaches it.
TEST(SseParser, ALineOrEventHeldPastItsLimitEndsTheParse) {
    // The 300 short lines join to 300 * 3 bytes of data and 299 line breaks, 1199 in all, so the
    // event passes 1000 although no single line comes near it. The 1000 short events are about 500
    // bytes each and pass it only when added together, which must not count.
    constexpr std::size_t kLimit = 1000;
    std::string many_lines;
    for (int i = 0; i < 300; ++i) many_lines += "data: xyz\n";
    std::string many_events;
    for (int i = 0; i < 1000; ++i) many_events += "data: " + std::string(500, 'e') + "\n\n";
    // "data: " takes 6 bytes, so the case at the limit is a line of exactly 1000 bytes and must
    // not count as over.
    const struct {
        const char* name;
        std::string bytes;
        bool over;
    } cases[] = {
        {"a data line without an end", "data: first\n\ndata: " + std::string(5000, 'x'), true},
        {"an event of many lines without its blank line", "data: first\n\n" + many_lines, true},
        {"a comment line without an end", "data: first\n\n:" + std::string(5000, ' '), true},
        {"an event at the limit", "data: first\n\ndata: " + std::string(kLimit - 6, 'x'), false},
        {"many short events", "data: first\n\n" + many_events, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SseParser parser(kLimit);
        std::vector<SseEvent> events;
        // Small pieces make the limit be reached across many feeds. The first event is 13 bytes
        // long and lies whole in the first piece, so it comes out before the limit is passed in
        // each case.
        for (std::size_t at = 0; at < c.bytes.size(); at += 97) {
            for (auto& e : parser.feed(std::string_view(c.bytes).substr(at, 97))) events.push_back(std::move(e));
        }
        EXPECT_EQ(parser.over_limit(), c.over);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().data, "first");
        if (!c.over) continue;
        EXPECT_EQ(events.size(), 1u);
        // These bytes would end the held event and bring a new one if the parser were still
        // working. Getting nothing, here and from finish(), shows that passing the limit is final
        // and that the held part is not given out.
        EXPECT_TRUE(parser.feed("\n\ndata: later\n\n").empty());
        EXPECT_FALSE(parser.finish());
    }
}

// ---------------------------------------------------------------- url_encode

TEST(UrlEncode, KeepsUnreservedAndEncodesTheRest) {
    // Encoding goes byte by byte, so the two UTF-8 bytes of the accented letter become two
    // escapes. A space becomes %20 and not a plus sign, and a real plus sign is escaped too, so
    // the two cannot be confused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"AZaz09-._~", "AZaz09-._~"}, {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
        {"100%", "100%25"}, {"caf\xc3\xa9", "caf%C3%A9"}, {"+", "%2B"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

// ---------------------------------------------------------------- a local server

// A cpp-httplib server on 127.0.0.1 whose streaming handlers wait on this
// object instead of sleeping, so a test can release or end them.
class LocalServer {
public:
    LocalServer() {
        // With one request per connection, the server closes the connection after an answer
        // instead of keeping a worker waiting for the next request.
        server_.set_keep_alive_max_count(1);
        // Binding happens here and not in the thread, so the port is known, and url() can be used,
        // as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop started would be lost and leave join() waiting.
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LocalServer() {
        {
            // The flag has to be set before the server is stopped and joined: the listening thread
            // waits for its workers, and a handler still inside hold() would keep it from ending.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

    // Waits inside a handler until the test releases it, the server stops or the client goes.
    bool hold(httplib::DataSink* sink = nullptr) {
        // Gives true only after release(). It gives false when the server is stopping or the
        // client has gone, and stream_pieces() passes that on to end the response unfinished.
        // Without a sink it cannot notice a lost client.
        std::unique_lock lock(mutex_);
        while (!released_ && !stopping_) {
            if (sink && !sink->is_writable()) {
                client_gone_ = true;
                changed_.notify_all();
                return false;
            }
            // Nothing signals the condition when a client disconnects, so the wait is cut into 20
            // ms steps and the sink is asked again after each one.
            changed_.wait_for(lock, 20ms);
        }
        return released_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool wait_client_gone(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The flag is set only by a handler waiting in hold() with a sink, so a handler that does
        // not do so makes this run to its limit and give false. A client that left before the call
        // is noticed too, as the flag stays set.
        return changed_.wait_for(lock, limit, [&] { return client_gone_; });
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool stopping_ = false;
    bool client_gone_ = false;
};

// Writes each piece as its own chunk, then runs `after` (which may hold the stream).
void stream_pieces(httplib::Response& res, std::vector<std::string> pieces,
                   std::function<bool(httplib::DataSink&)> after = {}) {
    // The provider runs after the handler has returned, so it owns the pieces and a copy of
    // `after`. What `after` captures by reference must itself outlive the response.
    res.set_chunked_content_provider("text/event-stream",
                                     [pieces = std::move(pieces), after](size_t, httplib::DataSink& sink) {
                                         for (const auto& piece : pieces)
                                             if (!sink.write(piece.data(), piece.size())) return false;
                                         if (after && !after(sink)) return false;
                                         // done() sends the final chunk that marks a complete
                                         // body. The paths that return false skip it, and the
                                         // client then sees a broken transfer instead of a normal
                                         // end.
                                         sink.done();
                                         return true;
                                     });
}

HttpRequest stream_request(const std::string& url) {
    // Both time limits are set to 0 here; the test of a stalled stream sets its own read_timeout
    // on the result.
    HttpRequest request = json_post(url, "{}");
    request.timeout = 0;
    request.read_timeout = 0;
    return request;
}

// ---------------------------------------------------------------- http_request

TEST(HttpRequest, GivesStatusLowerCasedHeadersAndBody) {
    LocalServer local;
    // The handler sends back the method, a header and the content type it received, so the test
    // sees what really went over the wire. The content type shows that json_post() adds it beside
    // the caller's own headers.
    local.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Seen-Method", req.method);
        res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
        res.set_content("got " + req.body + " as " + req.get_header_value("Content-Type"), "text/plain");
    });
    local.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("{\"error\": \"nope\"}", "application/json");
    });
    local.server().Delete("/thing", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method, "text/plain");
    });

    HttpResponse posted = http_request(json_post(local.url("/echo"), "{\"a\": 1}", {{"Authorization", "Bearer k"}}));
    EXPECT_TRUE(posted.ok()) << posted.error;
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, "got {\"a\": 1} as application/json");
    // Names are looked up without regard to case: both spellings are tried, although the stored
    // names are checked below to hold no capital letters.
    EXPECT_EQ(posted.header("x-seen-method"), "POST");
    EXPECT_EQ(posted.header("X-Seen-Auth"), "Bearer k");
    ASSERT_TRUE(posted.header("content-type"));
    for (const auto& [name, value] : posted.headers)
        for (char c : name) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << name;

    HttpRequest get;
    get.url = local.url("/missing");
    // An answer such as 404 is no transport error: ok() is false, but the error stays empty and
    // the status and body are there to read. A request that got no answer has status 0 and an
    // error text instead.
    HttpResponse missing = http_request(get);
    EXPECT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error.empty());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "{\"error\": \"nope\"}");

    HttpRequest del;
    del.method = "DELETE";
    del.url = local.url("/thing");
    EXPECT_EQ(http_request(del).body, "DELETE");
}

TEST(HttpRequest, TimeOutAndRefusedConnectionAreTransportErrors) {
    LocalServer local;
    // No sink is passed, so this handler stays in hold() after the client has given up, until
    // release() below or the end of the server.
    local.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        local.hold();
        res.set_content("late", "text/plain");
    });
    HttpRequest slow;
    slow.url = local.url("/slow");
    slow.timeout = 0.3;
    HttpResponse timed_out = http_request(slow);
    EXPECT_EQ(timed_out.status, 0);
    EXPECT_FALSE(timed_out.ok());
    // The first letter is left out so that the text matches whether or not it starts with a
    // capital.
    EXPECT_NE(timed_out.error.find("imed out"), std::string::npos) << timed_out.error;
    local.release();

    // A server that has just gone leaves a port number that was free to bind and has no listener
    // of this test any more, so connecting to it should be refused.
    int closed_port = 0;
    {
        LocalServer gone;
        closed_port = gone.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    HttpResponse no_answer = http_request(refused);
    EXPECT_EQ(no_answer.status, 0);
    EXPECT_FALSE(no_answer.error.empty());
    EXPECT_NE(no_answer.error.find("onnect"), std::string::npos) << no_answer.error;
}

// A body past the bound, where the request keeps it, keeps its first bytes and
// ends the transfer without failing; the server,
// which would go on for a gigabyte, sees the client go.
TEST(HttpRequest, BodyBoundKeepsTheFirstBytesAndStopsTheTransfer) {
    LocalServer local;
    const std::string piece(64 * 1024, 'x');
    local.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/html", [&](size_t, httplib::DataSink& sink) {
            // 16 * 1024 pieces of 64 KiB make 1 GiB; the loop normally ends early, when a write
            // fails because the client has closed.
            for (int n = 0; n < 16 * 1024; ++n)
                if (!sink.write(piece.data(), piece.size())) return false;
            sink.done();
            return true;
        });
    });
    local.server().Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
        res.set_content(std::string(std::stoul(req.get_param_value("n")), 'y'), "text/plain");
    });
    struct Case {
        std::string path;
        std::size_t bound;
        long status;
        std::size_t kept;
        bool cut;
    };
    // The bound is inclusive: 5000 bytes under a bound of 5000 are whole, while 5001 are cut to
    // 5000 and marked. The endless body is cut inside a piece, since 15 pieces are 983040 bytes
    // and the bound of 1000000 falls 16960 bytes into the next. A status of 500 is kept when its
    // body is cut, and a bound of 0 means none, as the 300000 bytes arrive whole.
    const Case cases[] = {
        {"/endless", 1000 * 1000, 200, 1000 * 1000, true}, {"/sized?n=5000", 5000, 200, 5000, false},
        {"/sized?n=5001", 5000, 200, 5000, true},          {"/sized?n=5001&status=500", 5000, 500, 5000, true},
        {"/sized?n=300000", 0, 200, 300000, false},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.url = local.url(c.path);
        request.max_body_bytes = c.bound;
        request.keep_body_up_to_limit = true;
        const HttpResponse response = http_request(request);
        EXPECT_EQ(response.error, "") << c.path;
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body.size(), c.kept) << c.path;
        EXPECT_EQ(response.body_too_large, c.cut) << c.path;
        // Looks for a byte the server did not send, so a body of the right size but with wrong or
        // padded content fails.
        EXPECT_EQ(response.body.find_first_not_of(c.path == "/endless" ? 'x' : 'y'), std::string::npos) << c.path;
    }
}

// Writes `piece` again and again until the client goes or the server stops.
void stream_without_end(httplib::Response& res, std::string first, std::string piece) {
    // Both strings are copied into the provider, which outlives the handler's call. The loop has
    // no other end than a failed write, so a client that never closed would keep the worker busy.
    res.set_chunked_content_provider("text/event-stream", [first, piece](size_t, httplib::DataSink& sink) {
        if (!sink.write(first.data(), first.size())) return false;
        while (sink.write(piece.data(), piece.size())) {}
        return false;
    });
}

// A body past the request's limit ends the transfer: what came is dropped and
// the response says why; a body at the limit is whole.
TEST(HttpRequest, ABodyPastItsLimitEndsTheTransfer) {
    LocalServer local;
    local.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        stream_without_end(res, "{", std::string(4096, ' '));
    });
    local.server().Get("/fits", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(64 * 1024, 'f'), "text/plain");
    });
    // keep_body_up_to_limit is not set here, unlike in the test of the bound above. The same
    // overrun is then a failure: the status is still 200, but the body is empty and the error
    // names the limit, 64 * 1024 = 65536 bytes.
    HttpRequest endless;
    endless.url = local.url("/endless");
    endless.max_body_bytes = 64 * 1024;
    const HttpResponse cut = http_request(endless);
    EXPECT_TRUE(cut.body_too_large);
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(cut.status, 200);
    EXPECT_TRUE(cut.body.empty());
    EXPECT_NE(cut.error.find("65536 bytes"), std::string::npos) << cut.error;

    HttpRequest fits;
    fits.url = local.url("/fits");
    fits.max_body_bytes = 64 * 1024;
    const HttpResponse whole = http_request(fits);
    EXPECT_TRUE(whole.ok()) << whole.error;
    EXPECT_FALSE(whole.body_too_large);
    EXPECT_EQ(whole.body.size(), 64u * 1024);
}

// ---------------------------------------------------------------- SseStream

TEST(SseStream, GivesEventsInOrderAcrossOddChunks) {
    LocalServer local;
    local.server().Post("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Request-Id", "r-1");
        // The cuts fall inside the JSON text, between the two line feeds that end the first event,
        // and between the "\r" and "\n" of the blank line that ends the second. The ping is a
        // comment and must give no event.
        stream_pieces(res, {"data: {\"n\"", ":1}\n", "\nevent: two\ndata: a\ndata: b\r\n\r", "\n", ": ping\n\n",
                            "data: [DONE]\n\n"});
    });
    auto stream = SseStream::open(stream_request(local.url("/stream")));
    // Status and headers can be read before the first next(), so a caller can decide how to treat
    // the body before taking anything from it.
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("x-request-id"), "r-1");
    std::vector<SseEvent> events;
    while (auto e = stream->next()) events.push_back(*e);
    EXPECT_EQ(describe(events), "[|{\"n\":1}|][two|a\nb|][|[DONE]|]");
    EXPECT_EQ(stream->error(), "");
}

TEST(SseStream, ErrorAnswerGivesStatusHeadersAndWholeBody) {
    LocalServer local;
    const std::string body = "{\"error\": {\"type\": \"rate_limit_error\", \"message\": \"slow down\"}}";
    local.server().Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_header("Retry-After", "7");
        res.set_content(body, "application/json");
    });
    auto stream = SseStream::open(stream_request(local.url("/stream")));
    EXPECT_EQ(stream->status(), 429);
    EXPECT_EQ(stream->header("retry-after"), "7");
    // The body of an error answer is JSON and not events, so it is read with read_rest(). That
    // uses the body up, and next() then has nothing left.
    EXPECT_EQ(stream->read_rest(), body);
    EXPECT_FALSE(stream->next());
}

// An endless line of a healthy stream, and an endless error answer, each end at
// the limit with body_too_large; the events before the line still come.
TEST(SseStream, ALineOrAnErrorAnswerPastTheLimitEndsTheStream) {
    LocalServer local;
    local.server().Post("/line", [](const httplib::Request&, httplib::Response& res) {
        stream_without_end(res, "data: first\n\ndata: ", std::string(4096, 'x'));
    });
    local.server().Post("/error", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        stream_without_end(res, "{\"error\": \"", std::string(4096, 'e'));
    });
    HttpRequest line = stream_request(local.url("/line"));
    // The limit applies to what is held at one time: the first event is complete and is given out,
    // and the unfinished line after it then grows past 256 KiB.
    line.max_body_bytes = 256 * 1024;
    auto stream = SseStream::open(line);
    std::vector<SseEvent> events;
    while (auto e = stream->next()) events.push_back(*e);
    EXPECT_EQ(describe(events), "[|first|]");
    EXPECT_TRUE(stream->body_too_large());
    EXPECT_FALSE(stream->error().empty());

    HttpRequest error = stream_request(local.url("/error"));
    error.max_body_bytes = 256 * 1024;
    auto failed = SseStream::open(error);
    EXPECT_EQ(failed->status(), 500);
    // The part of the error answer that did arrive is dropped, so a caller must look at
    // body_too_large() to tell this from an answer with an empty body.
    EXPECT_TRUE(failed->read_rest().empty());
    EXPECT_TRUE(failed->body_too_large());
}

// The events of a healthy stream are parsed and handed on; its bytes are not
// also kept, so a long stream costs what one event costs.
TEST(SseStream, ALongHealthyStreamIsNotKeptWhole) {
    LocalServer local;
    const std::string event = "data: " + std::string(64 * 1024, 'e') + "\n\n";
    constexpr int kEvents = 1024;  // 64 MiB in all
    local.server().Post("/long", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < kEvents; ++i)
                if (!sink.write(event.data(), event.size())) return false;
            sink.done();
            return true;
        });
    });
    const fakes::ChildRun run = fakes::run_measuring_memory([&] {
        HttpRequest request = stream_request(local.url("/long"));
        // The limit of 1 MiB is far below the 64 MiB sent but above the 64 KiB of one event, so
        // the stream reaches its end only if finished events stop counting.
        request.max_body_bytes = 1024 * 1024;
        auto stream = SseStream::open(request);
        std::size_t count = 0, bytes = 0;
        while (auto e = stream->next()) {
            ++count;
            bytes += e->data.size();
        }
        return std::to_string(count) + " " + std::to_string(bytes) + " " + stream->error();
    });
    // The text is the count, the data bytes and the error: "1024 67108864 " with nothing after the
    // last space, which shows that no event was lost and the stream ended without an error.
    EXPECT_EQ(run.text, std::to_string(kEvents) + " " + std::to_string(kEvents * 64 * 1024) + " ");
    // Growth must stay under 24 MiB, so keeping the 64 MiB stream would fail. Taking the smaller
    // value first keeps the unsigned subtraction from wrapping if the peak reads below the start;
    // the growth is then 0.
    EXPECT_LT(run.peak_kib - std::min(run.peak_kib, run.start_kib), 24u * 1024) << run.peak_kib;
}

TEST(SseStream, StalledStreamEndsWithReadTimeOut) {
    LocalServer local;
    local.server().Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
        // hold() leaves the connection open and sends nothing more, so only the read time-out can
        // end the client's wait.
        stream_pieces(res, {"data: first\n\n"}, [&](httplib::DataSink& sink) { return local.hold(&sink); });
    });
    HttpRequest request = stream_request(local.url("/stream"));
    request.read_timeout = 0.3;
    auto stream = SseStream::open(request);
    auto first = stream->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "first");
    // A time-out is not thrown: next() gives nothing, just as at a normal end, and only error()
    // tells the two apart.
    EXPECT_FALSE(stream->next());
    EXPECT_NE(stream->error().find("timed out"), std::string::npos) << stream->error();
}

TEST(SseStream, DroppedStreamGivesWhatCameAndATransportError) {
    LocalServer local;
    local.server().Post("/stream", [](const httplib::Request&, httplib::Response& res) {
        // Returning false from the provider closes the socket without the final chunk.
        stream_pieces(res, {"data: one\n\n", "data: two\n\ndata: half"}, [](httplib::DataSink&) { return false; });
    });
    auto stream = SseStream::open(stream_request(local.url("/stream")));
    std::vector<SseEvent> events;
    while (auto e = stream->next()) events.push_back(*e);
    // "data: half" is left out although SseParser::finish() would give it: after a broken transfer
    // a half event cannot be told from a whole one, so the caller gets only the events that ended.
    EXPECT_EQ(describe(events), "[|one|][|two|]");
    EXPECT_FALSE(stream->error().empty());
}

TEST(SseStream, UserInterruptDuringAStallIsRaisedAndTheServerSeesTheClose) {
    // With the handlers in place, SIGINT is recorded as a pending interrupt instead of ending the
    // test process. Clearing first keeps an interrupt left from before out of this test.
    install_signal_handlers();
    clear_interrupt();
    LocalServer local;
    local.server().Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {"data: first\n\n"}, [&](httplib::DataSink& sink) { return local.hold(&sink); });
    });
    auto stream = SseStream::open(stream_request(local.url("/stream")));
    ASSERT_TRUE(stream->next());
    // No delay is needed: whether the signal comes before next() starts to wait or during the
    // wait, next() has to throw. The server sends nothing more, so no event can end the call
    // first.
    std::thread ctrl_c([] { kill(getpid(), SIGINT); });
    bool interrupted = false;
    try {
        stream->next();
    } catch (const UserInterrupt&) {
        interrupted = true;
    }
    ctrl_c.join();
    EXPECT_TRUE(interrupted);
    // Raising the interrupt also uses it up; a flag left set would stop the next interruptible
    // request in this process.
    EXPECT_FALSE(interrupt_pending());
    stream.reset();
    // The handler is still in hold() and learns of the close by asking its sink, so the test waits
    // for that, for 10 seconds at most.
    EXPECT_TRUE(local.wait_client_gone(10s));
}

TEST(SseStream, DroppingTheStreamClosesTheConnection) {
    LocalServer local;
    local.server().Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {"data: first\n\n"}, [&](httplib::DataSink& sink) { return local.hold(&sink); });
    });
    auto stream = SseStream::open(stream_request(local.url("/stream")));
    ASSERT_TRUE(stream->next());
    // The stream is dropped while the server still has it open and no read is under way, so the
    // destructor alone has to close the connection.
    stream.reset();
    EXPECT_TRUE(local.wait_client_gone(10s));
}

TEST(HttpRequest, PendingInterruptStopsAnInterruptibleRequestButNotOthers) {
    LocalServer local;
    local.server().Get("/hi",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    HttpRequest request;
    request.url = local.url("/hi");
    // One interrupt serves both requests: the first must neither stop for it nor clear it, or the
    // second would have nothing to throw. The second then takes the flag away.
    request_interrupt();
    request.interruptible = false;
    EXPECT_EQ(http_request(request).body, "hi");
    request.interruptible = true;
    EXPECT_THROW(http_request(request), UserInterrupt);
    EXPECT_FALSE(interrupt_pending());
}

TEST(BearerHeaders, TokenFirstThenJsonContentTypeAndNothingWithoutAToken) {
    const HttpHeaders expected = {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};
    EXPECT_EQ(bearer_json_headers(std::string("tok-1")), expected);
    EXPECT_EQ(bearer_json_headers(std::optional<std::string>("tok-1")), expected);
    // An empty token counts as no token. Both give no headers at all, not even the content type,
    // so a caller cannot send a request with an empty bearer value by mistake.
    EXPECT_FALSE(bearer_json_headers(std::optional<std::string>()).has_value());
    EXPECT_FALSE(bearer_json_headers(std::optional<std::string>("")).has_value());
}

}  // namespace
}  // namespace vantu::common
