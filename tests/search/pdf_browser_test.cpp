/*
 * Runs the PDF tool against a real Chromium and checks the file it produces, the lines it prints
 * and what it leaves behind. Every test narrows PATH with use_programs, and that choice, together
 * with the overridden root answer, decides whether the call renders in the browser, tries to
 * install it first or falls through to the basic renderer. Tests go through call(), which captures
 * the output, except where threads or an interrupt are involved; those call create_pdf directly
 * and capture around it. ImageServer gives pages images with controlled timing, so a test can hold
 * a page in its loading state. Several tests end with expect_browser_gone, which looks for
 * leftover profile folders and processes under the test's own temporary folder.
 */
#include "search/pdf_browser_renderer.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/browser_engine.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "fakes/proc_scan.hpp"
#include "fakes/small_file_system.hpp"
#include "fakes/temp_folders.hpp"
#include "search/pdf.hpp"
#include "search/pdf_fixture.hpp"

namespace vantu::search {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// An 8x8 red PNG.
const std::string kPng = common::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC");

// Images on 127.0.0.1: /slow.png answers after 300 ms, /never.png only when the
// test ends. Counts the requests for /never.png.
class ImageServer {
public:
    ImageServer() {
        server_.Get("/slow.png", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            response.set_content(kPng, "image/png");
        });
        // The handler holds its request open by polling released_ every 20 ms, so the destructor
        // can end it quickly. The 120-second bound ends the loop even if the flag is never set.
        server_.Get("/never.png", [this](const httplib::Request&, httplib::Response& response) {
            ++never_requests_;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!released_ && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            response.set_content(kPng, "image/png");
        });
        // Binding happens here, before the thread starts, so port_ is already known when the
        // constructor returns and url() can build addresses from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would be lost and leave the thread listening.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ImageServer() {
        // The flag must be set before the join: the listening loop waits for its running handlers
        // when it stops, and a handler still inside /never.png would otherwise hold the join for
        // up to 120 seconds.
        released_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int never_requests() const { return never_requests_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Atomic, like the counter below, because the server's handler threads and the test's threads
    // use them at the same time.
    std::atomic<bool> released_{false};
    // Raised when a request arrives, not when it is answered, so a value above zero tells a test
    // that a page is now waiting for the image.
    std::atomic<int> never_requests_{0};
};

// Whether a process of this machine runs with the text in its command line.
bool process_running_with(const std::string& text) {
    const auto processes = fakes::running_processes();
    return std::any_of(processes.begin(), processes.end(),
                       [&](const fakes::ProcessEntry& process) { return process.cmdline_holds(text); });
}

class BrowserPdf : public testing::PdfFixture {
protected:
    void SetUp() override {
        // The base class points the session folder at work(), which is where relative output paths
        // are expected to land.
        PdfFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running. The check comes before the
        // body narrows PATH.
        ASSERT_TRUE(common::find_browser_engine()) << "chromium is not installed";
    }

    // No profile folder left and no browser of ours running. The browser's helper
    // processes were killed with it but may take a moment to leave the process table.
    void expect_browser_gone() {
        for (const std::string& name : testing::folder_entries(temp())) {
            EXPECT_THAT(name, Not(::testing::StartsWith("vantu-chromium-")));
        }
        // The text includes this test's own temporary folder, so a browser started by another test
        // or by the user does not match.
        const std::string ours = temp().string() + "/vantu-chromium-";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (process_running_with(ours) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Scans once more after the loop, so a browser that outlives the 30 seconds shows up as a
        // failure.
        EXPECT_FALSE(process_running_with(ours));
    }
};

TEST_F(BrowserPdf, LongTableOverSeveralA4PagesWithALateImage) {
    use_programs({"chromium", "which"});
    ImageServer images;
    std::string content = "# Inventory\n\n![late](" + images.url("/slow.png") + ")\n\n| Item | Count |\n|---|---|\n";
    // 120 rows, from "| item0 | 0 |" to "| item119 | 357 |", are enough to push the table onto a
    // third page.
    for (int i = 0; i < 120; ++i) content += "| item" + std::to_string(i) + " | " + std::to_string(i * 3) + " |\n";
    std::string printed;
    const common::Json result =
        call({{"content", content}, {"output_path", "tables/inventory.pdf"}, {"title", "Stock"}}, &printed);
    const fs::path pdf = work() / "tables/inventory.pdf";
    // Compares the whole record as text, so a missing or additional field fails as well as a wrong
    // value.
    EXPECT_EQ(common::dumps(result), testing::success_text(pdf, "Stock", "headless-browser"));
    EXPECT_EQ(printed, "[PDF] Created: " + pdf.string() + " (headless-browser)\n");
    // pdfinfo is found although PATH now holds only chromium and which, because run_tool looks in
    // fixed folders. At 72 points to the inch, 8.27 x 11.69 inches is 595.44 x 841.68 points; the
    // pattern accepts 595 or 596 by 841 or 842, with or without decimals.
    const testing::PdfInfo info = testing::pdf_info(pdf);
    // Chromium prints on 8.27 x 11.69 inches, which pdfinfo names A4.
    EXPECT_THAT(info.page_size, ::testing::MatchesRegex("59[56]\\.?[0-9]* x 84[12]\\.?[0-9]* pts \\(A4\\)"));
    EXPECT_GE(info.pages, 3);
    const std::string text = testing::pdf_text(pdf);
    EXPECT_LT(text.find("Stock"), text.find("Inventory"));
    EXPECT_LT(text.find("item0 "), text.find("item119"));
    // The image arrived 300 ms after the page asked for it, and still made it in.
    const std::string images_list = testing::pdf_images(pdf);
    // The two numbers are the width and height columns of the pdfimages listing, matching the 8x8
    // PNG. The spacing is part of the match.
    EXPECT_THAT(images_list, HasSubstr("image       8     8"));
    // An exact match: no temporary file may remain beside the output.
    EXPECT_THAT(testing::folder_entries(work() / "tables"), ::testing::ElementsAre("inventory.pdf"));
    expect_browser_gone();
}

// On a full disk the browser's PDF cannot be written: the error names the output
// file, never the file that stands in for it, and the output keeps its bytes.
TEST_F(BrowserPdf, OnAFullDiskTheErrorNamesTheOutputFile) {
    fakes::SmallFileSystem disk(8);
    // Where the small file system cannot be set up, the test is skipped and shows the reason.
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    const fs::path output = disk.path() / "out.pdf";
    // The old content has to be written before fill() takes the remaining space.
    common::write_file_atomic(output, "previous");
    disk.fill();
    use_programs({"chromium", "which"});
    const common::Json result = call({{"content", "# Report\n\nSome text."}, {"output_path", output.string()}});
    // 28 is ENOSPC on Linux. The path in the message must be the one the caller gave.
    EXPECT_EQ(common::dumps(result),
              common::dumps(common::Json{{"success", false},
                                         {"error", "[Errno 28] No space left on device: '" + output.string() + "'"}}));
    EXPECT_EQ(common::read_file(output, common::kStoreFileBytes), "previous");
    // Besides the file that uses up the space, only the old output remains, so the failed write
    // left no partial file behind.
    EXPECT_EQ(fakes::names_in(disk.path()), (std::vector<std::string>{"filler", "out.pdf"}));
    expect_browser_gone();
}

TEST_F(BrowserPdf, FourCallsOnFourThreadsAtOnce) {
    use_programs({"chromium", "which"});
    // Sized before the threads start, so each one assigns its own element and the vector never
    // reallocates under them.
    std::vector<common::Json> results(4);
    ::testing::internal::CaptureStdout();
    // The threads use create_pdf and not call(), because gtest allows only one capture of stdout
    // at a time in a process.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([&results, i] {
            results[i] = create_pdf("## Document " + std::to_string(i) + "\n\nBody " + std::to_string(i),
                                    "doc" + std::to_string(i) + ".pdf");
        });
    }
    // Joined before the capture ends, so the lines of all four calls are in the captured text.
    for (std::thread& thread : threads) thread.join();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    for (int i = 0; i < 4; ++i) {
        const fs::path pdf = work() / ("doc" + std::to_string(i) + ".pdf");
        EXPECT_EQ(results[i]["engine"], "headless-browser") << common::dumps(results[i]);
        EXPECT_THAT(testing::pdf_text(pdf), HasSubstr("Document " + std::to_string(i)));
        // The calls may finish in any order, so each line is searched for by itself. It must still
        // appear whole, not mixed with another thread's output.
        EXPECT_THAT(printed, HasSubstr("[PDF] Created: " + pdf.string() + " (headless-browser)\n"));
    }
    expect_browser_gone();
}

TEST_F(BrowserPdf, HtmlContentAndCallerCssGoToThePage) {
    use_programs({"chromium", "which"});
    // The second line would become a heading if it were read as Markdown; as HTML it keeps its
    // "#".
    const common::Json result = call({{"content", "<p class=\"x\">raw <b>HTML</b></p>\n# not a heading"},
                                      {"output_path", "h.pdf"},
                                      {"content_type", "html"},
                                      {"css", ".x { text-transform: uppercase; }"}});
    ASSERT_EQ(result["success"], true) << common::dumps(result);
    // The source says "raw", so finding "RAW HTML" shows both that the caller's CSS reached the
    // page and that the <b> tag was parsed as markup.
    const std::string text = testing::pdf_text(work() / "h.pdf");
    EXPECT_THAT(text, HasSubstr("RAW HTML"));
    EXPECT_THAT(text, HasSubstr("# not a heading"));
}

TEST_F(BrowserPdf, NoBrowserAndNotRootTheChainGoesOnQuietly) {
    use_programs({"which"});
    // Fixes the answer to the root question, so the outcome does not depend on who runs the tests.
    // It is replaced by an empty function right after the call, before the checks.
    common::set_running_as_root_for_tests([] { return false; });
    std::string printed;
    const common::Json result = call({{"content", "x"}, {"output_path", "q.pdf"}}, &printed);
    common::set_running_as_root_for_tests({});
    EXPECT_EQ(result["engine"], "basic-pdf");
    // Matching the full output proves the quiet part: no install line, and no engine name after
    // the path.
    EXPECT_EQ(printed, "[PDF] Created: " + (work() / "q.pdf").string() + "\n");
}

TEST_F(BrowserPdf, NoBrowserAsRootInstallsItThenRenders) {
    use_programs({"which"});
    common::set_running_as_root_for_tests([] { return true; });
    // The script echoes its arguments, which puts the install command into the expected output,
    // then links the real browser into the PATH folder so that a lookup after the install finds
    // it. It calls /bin/ln by full path because PATH holds only the test's own folder.
    add_script("apt-get", "echo \"apt-get $*\"\n/bin/ln -s '" + testing::real_program("chromium").string() + "' '" +
                              bin().string() + "/chromium'");
    std::string printed;
    const common::Json result = call({{"content", "# Installed"}, {"output_path", "i.pdf"}}, &printed);
    common::set_running_as_root_for_tests({});
    EXPECT_EQ(result["engine"], "headless-browser") << common::dumps(result);
    EXPECT_EQ(printed,
              "Installing Chromium (one-time download)...\n"
              "apt-get install -y --no-install-recommends chromium\n"
              "Chromium installed!\n"
              "[PDF] Created: " +
                  (work() / "i.pdf").string() + " (headless-browser)\n");
}

// The started install line gets its ending: what the installer said, then the
// installer and its exit status, before the next renderer writes the file.
TEST_F(BrowserPdf, InstallFailingAsRootSaysWhyThenTheChainGoesOn) {
    use_programs({"which"});
    common::set_running_as_root_for_tests([] { return true; });
    // One line goes to stdout and one to stderr, the latter without a newline at its end. The
    // expected text still has the failure message starting on a line of its own. Only shell
    // builtins are used, so the narrowed PATH does not matter.
    add_script("apt-get",
               "echo 'Reading package lists...'\nprintf 'E: Unable to locate package chromium' >&2\nexit 100");
    std::string printed;
    const common::Json result = call({{"content", "x"}, {"output_path", "f.pdf"}}, &printed);
    common::set_running_as_root_for_tests({});
    EXPECT_EQ(result["engine"], "basic-pdf");
    EXPECT_EQ(printed,
              "Installing Chromium (one-time download)...\n"
              "Reading package lists...\n"
              "E: Unable to locate package chromium\n"
              "Installing Chromium failed: apt-get install -y --no-install-recommends chromium "
              "exited with status 100\n"
              "[PDF] Created: " +
                  (work() / "f.pdf").string() + "\n");
}

// A download that takes long: the user's interrupt ends the installer and what
// it started (as apt-get starts dpkg), and the call, without waiting for them.
TEST_F(BrowserPdf, UserInterruptEndsTheInstallerAndTheCall) {
    use_programs({"which"});
    common::set_running_as_root_for_tests([] { return true; });
    const fs::path pids = temp() / "installer-pids";
    // Writes the script's own process id and that of its background sleep. The move at the end
    // makes the file appear complete, so whoever sees it can read both numbers. The final wait
    // keeps the installer running until it is ended from outside.
    add_script("apt-get", "/bin/sleep 30 &\necho \"$$ $!\" > '" + pids.string() + ".tmp'\n/bin/mv '" + pids.string() +
                              ".tmp' '" + pids.string() + "'\nwait");
    // Drops any request left from earlier, which would end the call before the installer starts.
    common::clear_interrupt();
    std::atomic<bool> requested{false};
    std::chrono::steady_clock::time_point requested_at;
    std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The file's existence shows that the installer and its child are both running. After 60
        // seconds the interrupt is sent anyway, so the call does not stay blocked until the
        // installer ends.
        while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        requested_at = std::chrono::steady_clock::now();
        requested = true;
        common::request_interrupt();
    });
    bool interrupted = false;
    ::testing::internal::CaptureStdout();
    try {
        create_pdf("# Never written", "never.pdf");
    } catch (const common::UserInterrupt& interrupt) {
        interrupted = true;
        EXPECT_EQ(interrupt.message, "User interrupted");
    }
    // Taken before the join, so the measured time covers the call alone.
    const auto ended_at = std::chrono::steady_clock::now();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // requested_at is a plain variable written by the other thread; the join is what makes reading
    // it below well defined.
    interrupter.join();
    common::set_running_as_root_for_tests({});
    ASSERT_TRUE(requested.load());
    EXPECT_TRUE(interrupted);
    const double seconds = std::chrono::duration<double>(ended_at - requested_at).count();
    RecordProperty("seconds_from_interrupt_to_end", std::to_string(seconds));
    std::cout << "interrupt to end of the call: " << seconds << " s\n";
    // Far below the installer's 30 seconds: the wait ended on the interrupt.
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(printed, "Installing Chromium (one-time download)...\n");
    // The call must have used up the request, or the next piece of work would be interrupted too.
    EXPECT_FALSE(common::interrupt_pending());
    EXPECT_TRUE(testing::folder_entries(work()).empty());
    // The installer and its child are gone (a killed child may linger a moment
    // before its new parent collects it).
    std::ifstream in(pids);
    // Both stay 0 when the file is missing or unreadable, and the assertions below then stop the
    // test before it asks about process 0.
    pid_t installer = 0, child = 0;
    in >> installer >> child;
    ASSERT_GT(installer, 0);
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fakes::process_alive(installer) || fakes::process_alive(child)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fakes::process_alive(installer));
    EXPECT_FALSE(fakes::process_alive(child));
}

TEST_F(BrowserPdf, UserInterruptEndsARenderThatNeverGoesIdle) {
    use_programs({"chromium", "which"});
    // Declared before the thread that refers to it, and destroyed only after that thread is
    // joined. Its destructor also releases the handler still holding /never.png.
    ImageServer images;
    common::clear_interrupt();
    std::thread interrupter([&images] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits until the page has asked for the image, so the interrupt arrives during loading
        // and not while the browser is still starting.
        while (images.never_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        common::request_interrupt();
    });
    const auto started = std::chrono::steady_clock::now();
    bool interrupted = false;
    ::testing::internal::CaptureStdout();
    try {
        create_pdf("![never](" + images.url("/never.png") + ")", "never.pdf");
    } catch (const common::UserInterrupt&) {
        interrupted = true;
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    interrupter.join();
    EXPECT_TRUE(interrupted);
    // Exactly one request: the page did reach the image, and the interrupted render was not tried
    // again.
    EXPECT_EQ(images.never_requests(), 1);
    // Well inside the 30-second content bound: the wait ended on the interrupt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    // No "Created" line and no word of another renderer: the interrupt ended the whole call, not
    // just the browser's turn.
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(common::interrupt_pending());
    EXPECT_TRUE(testing::folder_entries(work()).empty());
    expect_browser_gone();
}

}  // namespace
}  // namespace vantu::search
